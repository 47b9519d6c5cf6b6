#pragma once
// Where a forwarded request goes: the absolute URI of a proxy request split
// into what the transport dials and what the origin sees.
#include "base/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::http {

struct Target {
  std::string scheme;      // "http" or "https"
  std::string host;        // ASCII form, IPv6 without brackets; dialled and verified
  std::uint16_t port = 0;  // from the URI, else the scheme's default
  std::string hostHeader;  // the URI's authority without user info, host in ASCII form
  std::string originForm;  // path and query exactly as written; "/" when the path is empty

  bool tls() const { return scheme == "https"; }
  // "host:port" for the dial function, IPv6 in brackets.
  std::string address() const;
  // Idle connections are shared per scheme, host and port.
  std::string poolKey() const;
};

// Splits an absolute URI. Refuses schemes other than http and https and a
// URI without a host; international host names become their ASCII form.
Result<Target> parseTarget(std::string_view uri);

}  // namespace vorn::http
