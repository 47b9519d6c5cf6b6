#include "base/json_writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace vorn {
namespace {

TEST(JsonWriter, WritesStringsWithTheEscapesOfTheReply) {
  struct Case {
    std::string_view text;
    std::string_view json;
  };
  // DEL (0x7f) and the characters next to the two separators pass through unchanged; the
  // three-byte surrogate encoding becomes three replacement characters, and a truncated sequence
  // before < becomes one.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string_view("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},  // the neighbours stay as they are
      {"設定の形が違います: 😀", "\"設定の形が違います: 😀\""},
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"\xE8\xA8", "\"\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xE2\x80<", "\"\xEF\xBF\xBD\\u003c\""},
  };
  for (const auto& c : cases) {
    std::string out;
    appendJsonString(out, c.text);
    EXPECT_EQ(out, c.json);
  }
}

TEST(JsonWriter, WritesMembersInTheOrderGiven) {
  EXPECT_EQ(JsonObjectWriter{}.integer("pid", 4242).integer("port", 39817).finish(), R"({"pid":4242,"port":39817})");
  EXPECT_EQ(JsonObjectWriter{}.string("error", "設定の形が違います: a & b").finish(),
            R"({"error":"設定の形が違います: a \u0026 b"})");
  EXPECT_EQ(JsonObjectWriter{}.string("name", "").integer("handshake", 0).integer("pid", 1).finish(),
            R"({"name":"","handshake":0,"pid":1})");
  EXPECT_EQ(JsonObjectWriter{}.integer("min", INT64_MIN).integer("max", INT64_MAX).finish(),
            R"({"min":-9223372036854775808,"max":9223372036854775807})");
  EXPECT_EQ(JsonObjectWriter{}.finish(), "{}");
}

}  // namespace
}  // namespace vorn
