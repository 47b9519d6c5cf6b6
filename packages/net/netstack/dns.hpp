#pragma once
// Host lookups through the tunnel's DNS servers.
#include "base/conn.hpp"
#include "base/error.hpp"
#include "base/ip.hpp"
#include "netstack/stack.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vorn::netstack {

// One DNS query over a stream, each way with a two-byte length prefix, as
// TCP carries DNS; the stream is closed when the exchange ends.
boost::asio::awaitable<Result<std::vector<std::uint8_t>>> exchangeOverStream(Conn conn,
                                                                             const std::vector<std::uint8_t>& query,
                                                                             Deadline deadline);

boost::asio::awaitable<Result<std::vector<IpAddress>>> lookupHost(std::shared_ptr<Stack> stack, std::string name,
                                                                  Deadline deadline);

}  // namespace vorn::netstack
