#pragma once
// Spreads the network's outbound TCP data over time at the rate the
// RateModel allows, instead of handing the engine whole windows at once.
// Bare acknowledgements always pass straight through, other small packets
// (handshakes) while nothing waits; resent data goes ahead of new data, and
// what carries no TCP data waits only up to a bound. Also
// times round trips: one data packet at a time, from the moment it leaves
// here to the first acknowledgement that covers it.
// Everything runs on the tunnel executor.
#include "netstack/rate_model.hpp"
#include "netstack/tcp_header.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace vorn::netstack {

class Pacer : public std::enable_shared_from_this<Pacer> {
 public:
  using Send = std::function<void(std::span<const std::uint8_t> packet)>;

  Pacer(boost::asio::any_io_executor executor, Send send);

  // An IP packet from lwIP with its TCP header, if it has one; copied when it
  // has to wait.
  void submit(std::span<const std::uint8_t> packet, const std::optional<TcpHeader>& header);
  // A TCP segment from the tunnel, before lwIP sees it.
  void inbound(const TcpHeader& header);
  // A connection's peer acknowledged this many new bytes.
  void acknowledged(std::size_t bytes, bool appLimited);
  // What a connection may keep in flight: the model's window, less what
  // waits here beyond a window's worth.
  std::optional<std::size_t> congestionWindow() const;
  std::optional<RateModel::Clock::duration> minRoundTrip() const { return model_.minRoundTrip(); }
  // Drops what waits; nothing is sent afterwards.
  void close();

 private:
  // What the pacer keeps of one connection. Every connection of the network
  // is one lwIP dialled out, and lwIP gives each a local port that none of
  // its other connections holds, those in TIME_WAIT included; a port passes
  // on only once its connection is gone, and the next one's SYN comes here
  // before any of its data. So the local port names one connection at a time
  // exactly, however many there are.
  struct Connection {
    std::uint32_t serial = 0;   // numbers the port's holder among all connections; 0: none seen yet
    std::uint32_t sentEnd = 0;  // the highest sequence end submitted
  };
  // Records come in pages of 256 ports, made when one of their ports is first
  // used. lwIP takes its ports one after another from 0xc000-0xfffe, so a
  // burst of dials fills a page or two, and a relay that has gone round the
  // whole range holds 64 pages (128 KiB).
  using ConnectionPage = std::array<Connection, 256>;

  // A packet waiting its turn, with its TCP header as read on arrival and, if
  // it carries data, the serial of its connection.
  struct Waiting {
    std::vector<std::uint8_t> bytes;
    std::optional<TcpHeader> header;
    std::uint32_t connection = 0;
  };

  struct Probe {
    std::uint16_t sourcePort;
    std::uint16_t destinationPort;
    std::uint32_t connection;
    std::uint32_t sequenceEnd;
    RateModel::Clock::time_point sentAt;
    std::size_t sentAfter = 0;  // payload bytes of the same connection sent since
  };

  Connection& connection(std::uint16_t localPort);
  std::uint32_t nextSerial();
  // A SYN: a new connection holds the port from now on.
  void opened(const TcpHeader& syn);
  // Whether the data segment carries data never sent before: a
  // retransmission's acknowledgement may answer the original, so it cannot
  // time a round trip.
  bool firstTransmission(Connection& connection, const TcpHeader& data);
  // lwIP resent data whose first copy still waits here (its retransmission
  // timer runs from when it handed the data over): the first copy goes.
  // Sent after the resend, it would only repeat it, and its acknowledgement
  // would time a round trip far too short.
  void dropSuperseded(const TcpHeader& resend, std::uint32_t connection);
  // waited: packets waited for this wake-up, so time beyond what the bucket
  // holds is owed to them.
  void release(bool waited);
  // firstTime: the packet's data was never sent before, so it may time a round trip.
  void transmit(const Waiting& packet, bool firstTime, RateModel::Clock::time_point now);
  void armTimer(RateModel::Clock::time_point now);

  Timer timer_;
  Send send_;
  RateModel model_;
  std::deque<Waiting> fresh_;
  std::deque<Waiting> resent_;
  std::size_t queuedBytes_ = 0;  // in fresh_ and resent_
  std::size_t controlBytes_ = 0;  // of those, in packets without TCP data
  std::vector<std::vector<std::uint8_t>> spare_;
  double tokens_ = 0;
  double owed_ = 0;  // sending time a late wake-up could not use, in bytes
  RateModel::Clock::time_point refilledAt_;
  bool timerArmed_ = false;
  bool closed_ = false;
  std::optional<Probe> probe_;
  std::array<std::unique_ptr<ConnectionPage>, 256> connections_;
  std::uint32_t lastSerial_ = 0;
};

}  // namespace vorn::netstack
