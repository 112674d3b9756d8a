#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the demo and the
# benchmarks need. Safe to run again: it only calls apt-get when a package
# is missing. Must run as root (or through sudo).
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build pkg-config make
  # libraries the client links
  libprotobuf-dev protobuf-compiler
  libcrypto++-dev zlib1g-dev liblz4-dev libtinyxml-dev liburiparser-dev
  # Java: jni.h for the natives, javac/java for the Java tests
  openjdk-17-jdk-headless junit5
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # independent oracles used only by tests
  liblzf-dev python3 python3-protobuf python3-cryptography
  # fuzz targets: clang and its libFuzzer runtime; llvm-symbolizer puts
  # files and lines into the sanitizers' reports
  clang libclang-rt-14-dev llvm-14
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    exec sudo "$0" "$@"
  fi
  echo "install-deps: missing packages (${missing[*]}); run as root" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
