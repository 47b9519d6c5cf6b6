#pragma once
// "host:port" texts as network addresses write them.
#include "base/error.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace vorn::relay {

// Splits "host:port" (IPv6 host in brackets) as network addresses are split.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view address);


}  // namespace vorn::relay
