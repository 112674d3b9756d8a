// Test helpers for the message schemas: hex byte strings and table runners
// for encodings, enum value sets, non-zero defaults and required fields.
// Test code only.
#ifndef VORN_TESTING_TESTUTIL_WIRE_TEST_UTIL_H_
#define VORN_TESTING_TESTUTIL_WIRE_TEST_UTIL_H_

#include <cctype>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/message_lite.h>
#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

namespace vorn {
namespace fs {
namespace wiretest {

// "08 05 10 0a" (blanks optional) to bytes.
inline std::string Unhex(const std::string& hex) {
  std::string out, digits;
  for (char c : hex) {
    if (isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  EXPECT_EQ(digits.size() % 2, 0u) << "odd hex: " << hex;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  }
  return out;
}

// Bytes to "08 05 10 0A".
inline std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

inline std::string Wire(const google::protobuf::MessageLite& m) {
  return m.SerializePartialAsString();
}

// One message built by `encode` must serialise to `hex`.
struct EncodingRow {
  const char* what;
  std::function<std::string()> encode;
  std::string hex;
};

inline void CheckEncodings(const std::vector<EncodingRow>& rows) {
  for (const EncodingRow& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(Hex(r.encode()), Hex(Unhex(r.hex)));
  }
}

// An enum: its validity test, and every valid value with its name.
struct EnumRow {
  const char* name;
  std::function<bool(int)> valid;
  std::function<std::string(int)> name_of;
  std::vector<std::pair<int, std::string>> values;
};

// Values named "<Enum>_<value>".
inline std::vector<std::pair<int, std::string>> Numbered(const std::string& prefix,
                                                         std::vector<int> values) {
  std::vector<std::pair<int, std::string>> out;
  for (int v : values) out.emplace_back(v, prefix + "_" + std::to_string(v));
  return out;
}

inline std::vector<int> Range(int from, int to) {
  std::vector<int> out;
  for (int v = from; v <= to; ++v) out.push_back(v);
  return out;
}

// Checks validity over -3 .. 5000 (every enum here lies inside) and the
// name of each valid value.
inline void CheckEnums(const std::vector<EnumRow>& rows) {
  for (const EnumRow& r : rows) {
    SCOPED_TRACE(r.name);
    std::set<int> valid;
    for (const auto& v : r.values) {
      valid.insert(v.first);
      EXPECT_EQ(r.name_of(v.first), v.second);
    }
    int wrong = 0;
    for (int i = -3; i <= 5000 && wrong < 5; ++i) {
      if (r.valid(i) != (valid.count(i) == 1)) {
        ADD_FAILURE() << "value " << i << " valid=" << r.valid(i);
        ++wrong;
      }
    }
  }
}

// A field with a non-zero default: how it reads on a new message, and after
// it was set to something else and the message was cleared. Both readings
// also report whether the field counts as present (it must not).
struct DefaultRow {
  const char* what;
  std::function<std::pair<std::string, bool>()> fresh;
  std::function<std::pair<std::string, bool>()> cleared;
  std::string expected;
};

inline std::string Str(const std::string& s) { return s; }
inline std::string Str(const char* s) { return s; }
inline std::string Str(bool b) { return b ? "true" : "false"; }
template <class T>
std::string Str(T v) {
  return std::to_string(v);
}

inline void CheckDefaults(const std::vector<DefaultRow>& rows) {
  for (const DefaultRow& r : rows) {
    SCOPED_TRACE(r.what);
    auto f = r.fresh();
    EXPECT_EQ(f.first, r.expected);
    EXPECT_FALSE(f.second) << "present on a new message";
    auto c = r.cleared();
    EXPECT_EQ(c.first, r.expected);
    EXPECT_FALSE(c.second) << "present after Clear";
  }
}

// VORN_DEFAULT_ROW(Msg, field, other, expected): `other` must differ from the
// default so that Clear has something to undo.
#define VORN_DEFAULT_ROW(M, field, other, expected)                       \
  ::vorn::fs::wiretest::DefaultRow {                                      \
#M "." #field,                                                          \
        [] {                                                                \
          M m;                                                              \
          return std::make_pair(::vorn::fs::wiretest::Str(m.field()),       \
                                m.has_##field());                           \
        },                                                                  \
        [] {                                                                \
          M m;                                                              \
          m.set_##field(other);                                             \
          EXPECT_NE(::vorn::fs::wiretest::Str(m.field()),                   \
                    ::vorn::fs::wiretest::Str(expected));                   \
          m.Clear();                                                        \
          return std::make_pair(::vorn::fs::wiretest::Str(m.field()),       \
                                m.has_##field());                           \
        },                                                                  \
        ::vorn::fs::wiretest::Str(expected) \
  }

// Bytes (usually a partial serialisation) parsed into a fresh message of the
// type `make` returns: the full parse succeeds exactly when `initialized`,
// the partial parse always.
struct InitRow {
  const char* what;
  std::function<std::string()> bytes;
  std::function<std::unique_ptr<google::protobuf::MessageLite>()> make;
  bool initialized;
};

template <class M>
std::function<std::unique_ptr<google::protobuf::MessageLite>()> Make() {
  return [] { return std::unique_ptr<google::protobuf::MessageLite>(new M); };
}

inline void CheckInit(const std::vector<InitRow>& rows) {
  google::protobuf::LogSilencer quiet;  // failed parses log a line each
  for (const InitRow& r : rows) {
    SCOPED_TRACE(r.what);
    std::string bytes = r.bytes();
    std::unique_ptr<google::protobuf::MessageLite> m = r.make();
    EXPECT_TRUE(m->ParsePartialFromString(bytes));
    EXPECT_EQ(m->IsInitialized(), r.initialized);
    m = r.make();
    EXPECT_EQ(m->ParseFromString(bytes), r.initialized);
  }
}

// Type name of each message; pins package and nesting.
inline void CheckTypeNames(
    const std::vector<std::pair<const google::protobuf::MessageLite*, std::string>>& rows) {
  for (const auto& r : rows) EXPECT_EQ(r.first->GetTypeName(), r.second);
}

}  // namespace wiretest
}  // namespace fs
}  // namespace vorn

#endif  // VORN_TESTING_TESTUTIL_WIRE_TEST_UTIL_H_
