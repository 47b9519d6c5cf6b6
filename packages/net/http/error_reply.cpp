/*
 * Builds an HTTP/1.1 plain-text response with a nosniff header and a body of the text plus one
 * newline.
 */
#include "http/error_reply.hpp"

namespace vorn::http {

Response errorReply(beast::http::status status, std::string_view text) {
  Response r{status, 11};
  r.set(beast::http::field::content_type, "text/plain; charset=utf-8");
  r.set("X-Content-Type-Options", "nosniff");
  r.body().reserve(text.size() + 1);
  r.body().append(text);
  r.body() += '\n';
  return r;
}

}  // namespace vorn::http
