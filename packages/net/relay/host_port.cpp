/*
 * Splits "host:port" text and turns a port text into a number. splitHostPort takes the port after
 * the last colon and allows brackets only around a host that begins the text. servicePort then
 * reads the port as a decimal or asks the system's services database for the given protocol. The
 * two are independent; a caller splits first and passes the port text on.
 */
#include "relay/host_port.hpp"

#include <netdb.h>

#include <charconv>

namespace vorn::relay {

Result<std::pair<std::string, std::string>> splitHostPort(std::string_view address) {
  const std::string text(address);
  auto problem = [&](const char* why) { return fail("address " + text + ": " + why); };
  // The port follows the last colon; a bracketed host must end right before it.
  const auto colon = address.rfind(':');
  // Text with no colon at all, the empty text included, stops here, so address.front() below
  // always has a character.
  if (colon == std::string_view::npos) return problem("missing port in address");
  std::string_view host;
  // Brackets may appear only around a host that begins the text.
  std::size_t openFrom = 0, closeFrom = 0;
  if (address.front() == '[') {
    const auto close = address.find(']');
    if (close == std::string_view::npos) return problem("missing ']' in address");
    // For "[::1]:80", close is 4 and colon is 5, so it passes; for "[::1]80" the last colon sits
    // inside the brackets and fails as a missing port.
    if (close + 1 != colon) {
      // "[::1]:80:90" has a colon after the bracket but not as the last one.
      if (close + 1 < address.size() && address[close + 1] == ':') return problem("too many colons in address");
      return problem("missing port in address");
    }
    host = address.substr(1, close - 1);
    openFrom = 1;
    closeFrom = close + 1;
  } else {
    host = address.substr(0, colon);
    // For "a:b:80" the host is "a:b", so an unbracketed IPv6 address is refused.
    if (host.find(':') != std::string_view::npos) return problem("too many colons in address");
  }
  // openFrom and closeFrom step past the one allowed bracket pair, so any other bracket fails, as
  // in "a]:80".
  if (address.substr(openFrom).find('[') != std::string_view::npos) return problem("unexpected '[' in address");
  if (address.substr(closeFrom).find(']') != std::string_view::npos) return problem("unexpected ']' in address");
  // The port text may be empty ("host:"); servicePort reports that as Unknown.
  return std::pair{std::string(host), std::string(address.substr(colon + 1))};
}

std::expected<std::uint16_t, PortFault> servicePort(const std::string& port, const char* protocol) {
  // Only all-digit text is read as a number; from_chars fails on values past unsigned, and
  // anything above 65535 is Invalid.
  if (!port.empty() && port.find_first_not_of("0123456789") == std::string::npos) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc{} || value > 65535) return std::unexpected(PortFault::Invalid);
    return static_cast<std::uint16_t>(value);
  }
  servent result{};
  servent* found = nullptr;
  char buffer[1024];
  // The reentrant lookup fills result and buffer; found stays null for an unknown name.
  if (port.empty() || getservbyname_r(port.c_str(), protocol, &result, buffer, sizeof buffer, &found) != 0 ||
      found == nullptr)
    return std::unexpected(PortFault::Unknown);
  // s_port is in network byte order.
  return ntohs(static_cast<std::uint16_t>(found->s_port));
}

}  // namespace vorn::relay
