/*
 * Checks how the JSON getters convert members of different types and when they give the default
 * instead. The tests share one document that is parsed once; the last also passes in values that
 * are not objects.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/base/JsonGet.h"

using namespace kelvaron;
using nlohmann::json;

namespace {

const json& doc() {
  static const json d = json::parse(R"({
    "t": true, "f": false, "i": -7, "u": 4294967297, "big": 9223372036854775807,
    "neg": -9223372036854775808, "huge": 18446744073709551615,
    "d": 2.9, "nd": -2.9, "dbig": 1e300, "s": "5", "n": null, "a": [1], "o": {"x": 1}
  })");
  return d;
}

// Integers keep their low 32 bits, so 4294967297 (2^32 + 1) reads as 1. Doubles drop their
// fraction toward zero and clamp, so 1e300 gives INT_MAX. Booleans count as 1 and 0, but text
// gives the default, even "5".
TEST(JsonGetTest, Int) {
  struct Case {
    const char* key;
    int expected;
  } cases[] = {
      {"t", 1}, {"f", 0}, {"i", -7}, {"u", 1}, {"d", 2}, {"nd", -2}, {"dbig", INT_MAX},
      {"s", 42}, {"n", 42}, {"a", 42}, {"o", 42}, {"absent", 42},
  };
  for (const Case& c : cases) EXPECT_EQ(json_get_int(doc(), c.key, 42), c.expected) << c.key;
}

// Unlike the int getter, this one gives 0 for true. The unsigned 2^64 - 1 wraps to -1.
TEST(JsonGetTest, I64) {
  struct Case {
    const char* key;
    int64_t expected;
  } cases[] = {
      {"i", -7}, {"u", 4294967297LL}, {"big", INT64_MAX}, {"neg", INT64_MIN}, {"huge", -1},
      {"d", 2}, {"nd", -2}, {"dbig", INT64_MAX}, {"t", 0}, {"s", 0}, {"n", 0}, {"absent", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(json_get_i64(doc(), c.key), c.expected) << c.key;
}

TEST(JsonGetTest, StringAndBool) {
  EXPECT_EQ(json_get_string(doc(), "s", "dflt"), "5");
  for (const char* key : {"i", "t", "n", "a", "o", "absent"}) EXPECT_EQ(json_get_string(doc(), key, "dflt"), "dflt");
  EXPECT_TRUE(json_get_bool(doc(), "t", false));
  EXPECT_FALSE(json_get_bool(doc(), "f", true));
  for (const char* key : {"i", "d", "s", "n", "absent"}) EXPECT_TRUE(json_get_bool(doc(), key, true)) << key;
  const json one = json::parse(R"({"b": 1})");
  EXPECT_FALSE(json_get_bool(one, "b", false)) << "the number 1 is not a boolean";
}

TEST(JsonGetTest, DocumentsThatAreNotObjectsGiveDefaults) {
  for (const char* text : {"[1,2]", "3", "\"t\"", "null"}) {
    const json value = json::parse(text);
    EXPECT_EQ(json_get_int(value, "t", 9), 9) << text;
    EXPECT_EQ(json_get_i64(value, "t"), 0) << text;
    EXPECT_EQ(json_get_string(value, "t", "d"), "d") << text;
    EXPECT_TRUE(json_get_bool(value, "t", true)) << text;
  }
  // With exceptions off, a failed parse yields a discarded value, which must read as having no
  // members.
  const json discarded = json::parse("{", nullptr, false);
  EXPECT_EQ(json_get_int(discarded, "t", 9), 9);
}

}  // namespace
