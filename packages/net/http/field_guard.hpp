#pragma once
// Parsers that refuse a header or trailer field Beast cannot store. Beast
// keeps a field's name and value lengths in 16 bits and throws while parsing
// when one does not fit; these parsers end the parse with header_limit
// instead, so an oversized field is an error value like an oversized head.
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

namespace vorn::http {

// The longest name or value a field may have: Beast stores each with two
// more bytes (": " or "\r\n") in a 16-bit length.
inline constexpr std::size_t maxFieldPart = std::numeric_limits<std::uint16_t>::max() - 2;

inline bool fieldFits(std::string_view name, std::string_view value) {
  return name.size() <= maxFieldPart && value.size() <= maxFieldPart;
}

template <class Parser>
class FieldGuarded : public Parser {
 public:
  using Parser::Parser;

 private:
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameString,
                     boost::beast::string_view value, boost::beast::error_code& ec) override {
    if (!fieldFits(nameString, value)) {
      ec = boost::beast::http::error::header_limit;
      return;
    }
    this->get().insert(name, nameString, value);
  }
};

}  // namespace vorn::http
