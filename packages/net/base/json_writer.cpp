#include "base/json_writer.hpp"

#include <charconv>

#include "base/utf8.hpp"

namespace vorn {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += hexDigits[(code >> shift) & 0xF];
}

// The escape for an ASCII character, or an empty view when it is written as is.
std::string_view shortEscape(char c) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: return {};
  }
}

void appendAscii(std::string& out, char c) {
  if (const auto escape = shortEscape(c); !escape.empty()) {
    out += escape;
  } else if (static_cast<unsigned char>(c) < 0x20 || c == '<' || c == '>' || c == '&') {
    appendUnicodeEscape(out, static_cast<unsigned char>(c));
  } else {
    out += c;
  }
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  constexpr std::string_view lineSeparator = "\xE2\x80\xA8";
  constexpr std::string_view paragraphSeparator = "\xE2\x80\xA9";
  out += '"';
  while (!text.empty()) {
    if (static_cast<unsigned char>(text[0]) < 0x80) {
      appendAscii(out, text[0]);
      text.remove_prefix(1);
      continue;
    }
    const auto sequence = utf8::next(text);
    const auto bytes = text.substr(0, sequence.length);
    if (!sequence.valid) {
      // An ill-formed piece of sequence.length bytes yields one U+FFFD, and the loop resumes right
      // after it.
      out += utf8::replacementCharacter;
    } else if (bytes == lineSeparator) {
      appendUnicodeEscape(out, 0x2028);
    } else if (bytes == paragraphSeparator) {
      appendUnicodeEscape(out, 0x2029);
    } else {
      out += bytes;
    }
    text.remove_prefix(sequence.length);
  }
  out += '"';
}

void JsonObjectWriter::beginMember(std::string_view key) {
  // The string starts as "{", so a size above one means a member was already written.
  if (out_.size() > 1) out_ += ',';
  appendJsonString(out_, key);
  out_ += ':';
}

JsonObjectWriter& JsonObjectWriter::string(std::string_view key, std::string_view value) {
  beginMember(key);
  appendJsonString(out_, value);
  return *this;
}

JsonObjectWriter& JsonObjectWriter::integer(std::string_view key, std::int64_t value) {
  beginMember(key);
  char digits[24];
  // 24 bytes hold any int64 in decimal, which takes at most 20 characters with the sign.
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out_.append(digits, end);
  return *this;
}

std::string JsonObjectWriter::finish() {
  out_ += '}';
  return std::move(out_);
}

}  // namespace vorn
