/*
 * Parses one document that holds every kind of value and reads it back through the tree, then
 * matches a table of broken texts against exact error messages. Each message carries a byte
 * offset, so the tests fix where the parser stops as well as why.
 */
#include "runtime/json_value.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/runtime_error.h"

namespace {

using zelkor::runtime::JsonValue;
using zelkor::runtime::ParseJson;
using zelkor::runtime::RuntimeError;

// Turns the outcome of a parse into a string: the message of the RuntimeError, or an empty string
// when the text is accepted. Another exception type is not caught here and fails the calling test.
std::string FailureOf(const std::string& text) {
  try {
    ParseJson(text.c_str());
  } catch (const RuntimeError& e) {
    return e.what();
  }
  return "";
}

TEST(JsonValue, ReadsEveryKindOfValue) {
  const zelkor::runtime::JsonDocument document = ParseJson(
      " {\"a\": [1, -2, 18446744073709551615, 18446744073709551616, -9223372036854775808, 1.5, 2e3, -0],"
      " \"s\": \"q\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\", \"t\": true, \"f\": false, \"n\": null,"
      " \"a\": []}\n");
  const JsonValue& v = document.root();
  ASSERT_TRUE(v.is_object());
  // Six counts both members named "a": a repeat keeps its own index, and only the lookup by name
  // has to choose.
  ASSERT_EQ(v.size(), 6u);
  const JsonValue& numbers = v[0];
  ASSERT_TRUE(numbers.is_array());
  ASSERT_EQ(numbers.size(), 8u);
  EXPECT_TRUE(numbers[0].is_number_unsigned());
  EXPECT_EQ(numbers[0].unsigned_value(), 1u);
  EXPECT_TRUE(numbers[1].is_number_integer() && !numbers[1].is_number_unsigned());
  EXPECT_EQ(numbers[1].signed_value(), -2);
  EXPECT_EQ(numbers[2].unsigned_value(), UINT64_MAX);
  EXPECT_FALSE(numbers[3].is_number_integer());  // past 64 bits: a float
  EXPECT_EQ(numbers[4].signed_value(), INT64_MIN);
  EXPECT_FALSE(numbers[5].is_number_integer());
  EXPECT_FALSE(numbers[6].is_number_integer());
  // -0 has neither fraction nor exponent and counts as an unsigned integer despite its sign.
  EXPECT_TRUE(numbers[7].is_number_unsigned());
  ASSERT_NE(v.find("s"), nullptr);
  EXPECT_EQ(v.find("s")->text(), "q\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
  ASSERT_NE(v.find("a"), nullptr);
  EXPECT_TRUE(v.find("a")->empty());  // a repeated key: the last one counts
  EXPECT_EQ(v.find("missing"), nullptr);
  EXPECT_EQ(v[2].key(), "t");
}

TEST(JsonValue, RefusesMalformedTextNamingWhereItStops) {
  // Offsets count from 0 and include blanks: in {"a" 1} the colon is missed at the 1, byte 5.
  const std::pair<std::string, std::string> cases[] = {
      {"", "malformed JSON: unexpected character at byte 0"},
      {"[1, 2", "malformed JSON: expected ',' or ']' at byte 5"},
      {"{\"a\" 1}", "malformed JSON: expected ':' at byte 5"},
      {"{1: 2}", "malformed JSON: expected a member name at byte 1"},
      {"{\"a\": 1,}", "malformed JSON: expected a member name at byte 8"},
      {"[1] 2", "malformed JSON: text after the value at byte 4"},
      {"\"abc", "malformed JSON: unterminated string at byte 4"},
      {"\"a\tb\"", "malformed JSON: control character in a string at byte 2"},
      {"\"\\x\"", "malformed JSON: bad escape at byte 2"},
      {"\"\\u12g4\"", "malformed JSON: bad \\u escape at byte 5"},
      {"\"\\udc00\"", "malformed JSON: lone low surrogate at byte 7"},
      {"\"\\ud800x\"", "malformed JSON: high surrogate without its low half at byte 7"},
      {"[01]", "malformed JSON: expected ',' or ']' at byte 2"},
      {"[1.]", "malformed JSON: expected a digit after '.' at byte 3"},
      {"[1e+]", "malformed JSON: expected a digit in the exponent at byte 4"},
      {"[-]", "malformed JSON: unexpected character at byte 2"},
      {"[tru]", "malformed JSON: unexpected character at byte 1"},
      {std::string(64, '['), "malformed JSON: nesting too deep at byte 64"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(FailureOf(text), message) << text;
  // The limit from its accepted side: 63 nested arrays parse, while the 64 brackets above are
  // refused.
  EXPECT_EQ(FailureOf(std::string(63, '[') + std::string(63, ']')), "");
}

}  // namespace
