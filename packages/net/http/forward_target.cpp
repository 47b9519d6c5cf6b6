/*
 * Turns the absolute URI of a proxy request into a Target. The scheme is lowercased and checked,
 * the path and query become the origin-form target, and user info is dropped. The authority is
 * split into host and port, and the host is percent-decoded, screened for control bytes and made
 * lowercase ASCII or IDNA form for dialling. The Host header keeps the client's spelling when that
 * needs no change.
 */
#include "http/forward_target.hpp"

#include <idn2.h>

#include <algorithm>
#include <charconv>

namespace vorn::http {
namespace {

// Lowercases ASCII letters only, so the bytes of a UTF-8 name pass through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), lower);
  return out;
}

bool isAscii(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A registered name may carry percent escapes; the dial needs the plain name.
Result<std::string> percentDecoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both hex digits must lie inside the string: "%4" at the end fails the bound check, "%zz"
    // fails hexValue, and "ex%61mple" gives "example".
    int hi = i + 2 < s.size() ? hexValue(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return fail("invalid percent escape in host \"" + std::string(s) + "\"");
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

Result<std::string> asciiHost(std::string_view host) {
  // Pure ASCII names are only lowercased. Others go through libidn2 with NFC normalisation and
  // non-transitional mapping, and its allocated result is copied before being freed.
  if (isAscii(host)) return lowered(host);
  std::string input(host);
  char* output = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(input.c_str()), reinterpret_cast<uint8_t**>(&output),
                          IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK) return fail("invalid international host name \"" + input + "\": " + idn2_strerror(rc));
  std::string ascii(output);
  idn2_free(output);
  return ascii;
}

}  // namespace

std::string Target::address() const {
  // Only an IPv6 literal still holds a colon here, its brackets having been removed by
  // parseTarget: "::1" with port 8080 gives "[::1]:8080".
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

std::string Target::poolKey() const { return scheme + "://" + address(); }

Result<Target> parseTarget(std::string_view uri) {
  auto colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return fail("request URL has no scheme");
  Target t;
  t.scheme = lowered(uri.substr(0, colon));
  if (t.scheme != "http" && t.scheme != "https") return fail("unsupported URL scheme \"" + t.scheme + "\"");

  std::string_view rest = uri.substr(colon + 1);
  if (!rest.starts_with("//")) return fail("request URL has no host");
  rest.remove_prefix(2);
  auto authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  std::string_view tail = authorityEnd == std::string_view::npos ? std::string_view{} : rest.substr(authorityEnd);
  // The origin never sees a fragment; everything else stays byte for byte.
  tail = tail.substr(0, tail.find('#'));
  t.originForm = tail.empty() || tail.front() != '/' ? "/" + std::string(tail) : std::string(tail);

  // The last '@' ends the user info, so "a@b@h:80" leaves "h:80".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view hostPart = authority;
  std::string_view portPart;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("invalid host \"" + std::string(authority) + "\" in request URL");
    hostPart = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("invalid host \"" + std::string(authority) + "\" in request URL");
      portPart = after.substr(1);
    }
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    hostPart = authority.substr(0, c);
    portPart = authority.substr(c + 1);
  }
  if (hostPart.empty()) return fail("request URL has no host");

  t.port = t.tls() ? 443 : 80;
  if (!portPart.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(portPart.data(), portPart.data() + portPart.size(), value);
    // from_chars accepts no sign and reports too-large values as out of range. A trailing
    // non-digit, 0, or anything above 65535 is refused too.
    if (ec != std::errc{} || end != portPart.data() + portPart.size() || value == 0 || value > 65535)
      return fail("invalid port \"" + std::string(portPart) + "\" in request URL");
    t.port = static_cast<std::uint16_t>(value);
  }

  auto decoded = percentDecoded(hostPart);
  if (!decoded) return std::unexpected(decoded.error());
  // An escaped control byte or space names no host, and sent on in the Host
  // header a CR LF would end the head early and start a request of its own
  // on the origin connection; a NUL would cut the name the resolver sees.
  if (std::ranges::any_of(*decoded, [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == '\x7f'; }))
    return fail("invalid host \"" + std::string(hostPart) + "\" in request URL");
  auto ascii = asciiHost(*decoded);
  if (!ascii) return std::unexpected(ascii.error());
  t.host = std::move(*ascii);

  // The origin sees the host as the client wrote it unless it had to change
  // to be sent at all.
  std::string_view sentHost = decoded->size() == hostPart.size() && isAscii(hostPart) ? hostPart : t.host;
  std::string shownHost =
      sentHost.find(':') != std::string_view::npos ? "[" + std::string(sentHost) + "]" : std::string(sentHost);
  t.hostHeader = portPart.empty() ? shownHost : shownHost + ":" + std::string(portPart);
  return t;
}

}  // namespace vorn::http
