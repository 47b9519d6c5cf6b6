#pragma once
// Resolving a peer's configured endpoint for the engine.
#include "base/error.hpp"

#include <string>
#include <string_view>

namespace vorn::relay {

// "address:port" for a configured "host:port" (a name, an address, or an
// IPv6 address in brackets; the port a number or a UDP service name).
// Asks the host's resolver; an IPv6 address is preferred when the host was
// written in brackets.
Result<std::string> resolveEndpoint(std::string_view endpoint);

}  // namespace vorn::relay
