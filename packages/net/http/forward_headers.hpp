#pragma once
// Header rules of forwarding: which headers belong to one hop only, what an
// upgrade asks for, and the outbound request head.
#include "base/error.hpp"
#include "http/forward_target.hpp"
#include "http/exchange.hpp"

#include <string>
#include <string_view>

namespace vorn::http {

// Response fields; a request's are RequestFields. The functions taking
// either are defined for both.
using Fields = beast::http::fields;

// How the outbound request carries its body.
enum class BodyFraming { none, length, chunked };

// Removes the headers that the Connection header names, then the fixed list
// of hop-by-hop headers.
void removeHopByHop(Fields& fields);
void removeHopByHop(RequestFields& fields);

// Whether a comma-separated header (all its lines) lists `token`, ignoring
// case and parameters.
bool listsToken(const Fields& fields, beast::http::field name, std::string_view token);
bool listsToken(const RequestFields& fields, beast::http::field name, std::string_view token);

// The protocol an upgrade asks for or agrees to: the Upgrade value when
// Connection names "upgrade", else empty.
std::string upgradeType(const Fields& fields);
std::string upgradeType(const RequestFields& fields);

// Every byte printable ASCII (space to tilde).
bool isPrintableAscii(std::string_view s);

// The head sent to the origin for `in`: origin form, the URI's host, the
// client's headers without hop-by-hop and forwarding headers (Te: trailers
// and an upgrade kept), and framing headers for `framing` and `length`.
Result<Request> outboundRequest(const Request& in, const Target& target, BodyFraming framing, std::uint64_t length);

// The head of a final response as the client gets it: hop-by-hop headers
// removed, the rest unchanged.
beast::http::response_header<> clientResponseHead(const beast::http::response_header<>& upstream);

}  // namespace vorn::http
