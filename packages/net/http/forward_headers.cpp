/*
 * Builds the head sent to the origin and the head the client gets back. Header lists are split on
 * commas and trimmed, and the Connection header plus a fixed list decide which fields are dropped.
 * Te: trailers and a requested upgrade are read from the client's request before that dropping, so
 * they can be set again on the copy. Each public function instantiates one template for response
 * fields and one for request fields.
 */
#include "http/forward_headers.hpp"

#include <boost/beast/core/string.hpp>

#include <array>
#include <vector>

namespace vorn::http {
namespace {

namespace bhttp = beast::http;

constexpr std::array<std::string_view, 9> hopByHop = {
    "Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
    "Te",         "Trailer",          "Transfer-Encoding", "Upgrade",
};

// These are erased from every outbound request, so the origin never gets these fields from the
// client.
constexpr std::array<std::string_view, 4> forwardingHeaders = {"Forwarded", "X-Forwarded-For", "X-Forwarded-Host",
                                                               "X-Forwarded-Proto"};

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls f with each element of every line of a comma-separated header.
template <class AnyFields, class F>
void forEachListed(const AnyFields& fields, bhttp::field name, F f) {
  // Starts at the first field of that name and stops at the first field with another name. Empty
  // elements are skipped, so for "a, ,b" f sees "a" and then "b".
  for (auto it = fields.find(name); it != fields.end() && it->name() == name; ++it) {
    std::string_view value = it->value();
    while (!value.empty()) {
      auto comma = value.find(',');
      std::string_view element = trimmed(value.substr(0, comma));
      if (!element.empty()) f(element);
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
}

template <class AnyFields>
void removeHopByHopIn(AnyFields& fields) {
  // The names are copied out first because the views given to the callback point into field
  // values, and erasing a field would free them.
  std::vector<std::string> named;
  forEachListed(fields, bhttp::field::connection, [&](std::string_view n) { named.emplace_back(n); });
  for (const auto& n : named) fields.erase(n);
  for (auto n : hopByHop) fields.erase(n);
}

template <class AnyFields>
bool listsTokenIn(const AnyFields& fields, bhttp::field name, std::string_view token) {
  bool found = false;
  forEachListed(fields, name, [&](std::string_view element) {
    // Parameters after ';' are cut off, so "trailers;q=1" matches the token "trailers".
    std::string_view bare = trimmed(element.substr(0, element.find(';')));
    if (beast::iequals(bare, token)) found = true;
  });
  return found;
}

template <class AnyFields>
std::string upgradeTypeIn(const AnyFields& fields) {
  if (!listsTokenIn(fields, bhttp::field::connection, "upgrade")) return {};
  auto it = fields.find(bhttp::field::upgrade);
  return it == fields.end() ? std::string{} : std::string(it->value());
}

}  // namespace

void removeHopByHop(Fields& fields) { removeHopByHopIn(fields); }
void removeHopByHop(RequestFields& fields) { removeHopByHopIn(fields); }
bool listsToken(const Fields& fields, bhttp::field name, std::string_view token) {
  return listsTokenIn(fields, name, token);
}
bool listsToken(const RequestFields& fields, bhttp::field name, std::string_view token) {
  return listsTokenIn(fields, name, token);
}
std::string upgradeType(const Fields& fields) { return upgradeTypeIn(fields); }
std::string upgradeType(const RequestFields& fields) { return upgradeTypeIn(fields); }

bool isPrintableAscii(std::string_view s) {
  // With signed char, a byte above 0x7f is negative and fails the first test; with unsigned char
  // it fails the second. Non-ASCII is refused either way.
  for (char c : s)
    if (c < ' ' || c > '~') return false;
  return true;
}

Result<Request> outboundRequest(const Request& in, const Target& target, BodyFraming framing, std::uint64_t length) {
  Request out;
  out.base() = in.base();
  out.version(11);
  out.target(target.originForm);

  // Read from `in` before the hop-by-hop removal below, because that removal erases Te, Connection
  // and Upgrade from `out`.
  bool trailers = listsToken(in, bhttp::field::te, "trailers");
  std::string upgrade = upgradeType(in);
  removeHopByHop(out);
  if (trailers) out.set("Te", "trailers");
  if (!upgrade.empty()) {
    if (!isPrintableAscii(upgrade)) return fail("client tried to upgrade to an invalid protocol \"" + upgrade + "\"");
    out.set(bhttp::field::connection, "Upgrade");
    out.set(bhttp::field::upgrade, upgrade);
  }
  for (auto n : forwardingHeaders) out.erase(n);

  out.set(bhttp::field::host, target.hostHeader);
  // Any client Content-Length is cleared so the only framing header is the one set for `framing`.
  // Transfer-Encoding is already gone as a hop-by-hop header.
  out.erase(bhttp::field::content_length);
  switch (framing) {
    case BodyFraming::length:
      out.set(bhttp::field::content_length, std::to_string(length));
      break;
    case BodyFraming::chunked:
      out.set(bhttp::field::transfer_encoding, "chunked");
      break;
    case BodyFraming::none: {
      // Methods that normally carry a body say that this one is empty.
      auto method = in.method();
      if (method == bhttp::verb::post || method == bhttp::verb::put || method == bhttp::verb::patch)
        out.set(bhttp::field::content_length, "0");
      break;
    }
  }
  return out;
}

bhttp::response_header<> clientResponseHead(const bhttp::response_header<>& upstream) {
  bhttp::response_header<> head = upstream;
  // The client always gets an HTTP/1.1 head, whatever version the origin answered with.
  head.version(11);
  removeHopByHop(head);
  return head;
}

}  // namespace vorn::http
