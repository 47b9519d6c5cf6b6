#pragma once
// Compact JSON for the launch reply and the status document. Strings are
// escaped so the output is safe to embed in HTML and script: "<", ">", "&",
// U+2028 and U+2029 become \u escapes, and invalid UTF-8 becomes U+FFFD.
#include <cstdint>
#include <string>
#include <string_view>

namespace vorn {

// Appends `text` as a quoted JSON string.
void appendJsonString(std::string& out, std::string_view text);

// Builds one JSON object whose members appear in the order they are added.
class JsonObjectWriter {
 public:
  JsonObjectWriter& string(std::string_view key, std::string_view value);
  JsonObjectWriter& integer(std::string_view key, std::int64_t value);
  // The finished object, without a trailing newline; the writer is spent.
  std::string finish();

 private:
  void beginMember(std::string_view key);

  std::string out_ = "{";
};

}  // namespace vorn
