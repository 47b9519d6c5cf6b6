#pragma once
// The proxy's plain-text error answer: status, text/plain, nosniff, and the
// text followed by one newline.
#include "http/exchange.hpp"

#include <string_view>

namespace vorn::http {

Response errorReply(beast::http::status status, std::string_view text);

}  // namespace vorn::http
