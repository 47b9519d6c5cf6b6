#pragma once
// "host:port" texts as network addresses write them.
#include "base/error.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace vorn::relay {

// Splits "host:port" (IPv6 host in brackets) as network addresses are split.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view address);

// Why a port text names no port.
enum class PortFault { Invalid, Unknown };

// The port of a service as the system knows it for `protocol` ("tcp",
// "udp"): a decimal number up to 65535, or a service name. Callers word the
// fault as their own errors do.
std::expected<std::uint16_t, PortFault> servicePort(const std::string& port, const char* protocol);

}  // namespace vorn::relay
