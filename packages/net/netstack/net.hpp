#pragma once
// The user-space network: an lwIP TCP/IP stack whose IP packets travel
// through the WireGuard engine, offering TCP connections and DNS lookups
// through the tunnel.
#include "base/conn.hpp"
#include "base/error.hpp"
#include "base/ip.hpp"
#include "base/packet_interface.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vorn::netstack {

class Stack;

class Net : public std::enable_shared_from_this<Net> {
 public:
  // lwIP runs on tunnelExecutor. Every local address is assigned and every
  // destination of a family with a local address is routed into the
  // interface. Only one Net may be open at a time (lwIP is one global stack).
  static vorn::Result<std::shared_ptr<Net>> Create(boost::asio::any_io_executor tunnelExecutor,
                                                   std::vector<vorn::IpAddress> localAddresses,
                                                   std::vector<vorn::IpAddress> dnsServers, int mtu);
  ~Net();
  Net(const Net&) = delete;
  Net& operator=(const Net&) = delete;

  // The virtual interface handed to the WireGuard engine; its close() closes this Net.
  std::shared_ptr<vorn::PacketInterface> interface();

  // May be called from any thread; completes on the caller's executor and
  // honours terminal cancellation. IPv4 for an IPv4 address, IPv6 otherwise.
  // `onConnected` runs on the tunnel executor once the connection is
  // established, ahead of the completion.
  boost::asio::awaitable<vorn::Result<vorn::Conn>> DialTCP(vorn::IpAddress address, std::uint16_t port,
                                                           vorn::Deadline deadline,
                                                           std::function<void()> onConnected = {});

  // A and/or AAAA through the tunnel's DNS servers (IPv6 answers first when
  // the network has an IPv6 address); no records gives an empty list.
  boost::asio::awaitable<vorn::Result<std::vector<vorn::IpAddress>>> LookupHost(std::string name,
                                                                                vorn::Deadline deadline);

  // Ends every open connection, fails later dials and lookups and frees
  // every lwIP resource before it returns. Idempotent; callable from any
  // thread while the tunnel executor runs, or from the tunnel executor.
  void Close();

 private:
  struct Private {};

 public:
  Net(Private, std::shared_ptr<Stack> stack);

 private:
  std::shared_ptr<Stack> stack_;
};

}  // namespace vorn::netstack
