#pragma once
// Opening a TCP connection through the tunnel network.
#include "base/conn.hpp"
#include "base/error.hpp"
#include "base/ip.hpp"
#include "netstack/stack.hpp"

#include <boost/asio/any_completion_handler.hpp>

#include <cstdint>
#include <functional>
#include <memory>

namespace vorn::netstack {

using DialHandler = boost::asio::any_completion_handler<void(Result<Conn>)>;

// Any thread. Completes on the handler's executor; honours the handler's
// cancellation slot. `caller` becomes the executor of the connection.
// `onConnected`, when given, runs on the tunnel executor the moment the
// connection is established, before the handler is on its way.
void startDial(const std::shared_ptr<Stack>& stack, IpAddress address, std::uint16_t port, Deadline deadline,
               boost::asio::any_io_executor caller, std::function<void()> onConnected, DialHandler handler);

}  // namespace vorn::netstack
