// A short tour of what the library can do so far.
#include <cstdio>

int main() {
  std::printf("vorn demo: nothing to show yet\n");
  return 0;
}
