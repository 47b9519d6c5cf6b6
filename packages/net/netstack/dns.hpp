#pragma once
// Host lookups through the tunnel's DNS servers.
#include "base/conn.hpp"
#include "base/error.hpp"
#include "base/ip.hpp"
#include "netstack/stack.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

namespace vorn::netstack {

boost::asio::awaitable<Result<std::vector<IpAddress>>> lookupHost(std::shared_ptr<Stack> stack, std::string name,
                                                                  Deadline deadline);

}  // namespace vorn::netstack
