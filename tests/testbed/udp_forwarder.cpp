/*
 * Relays UDP datagrams between one client and a fixed target through two sockets, holding each
 * datagram for a one-way delay and dropping it with a given probability. All work runs on one
 * io_context thread started by the constructor: each Direction keeps one receive outstanding, and
 * datagrams that must wait sit in a deque served by a timer. The client is whichever address last
 * sent to the front socket, and replies from the back socket go to it only when they came from the
 * target. Delay and loss are atomics, so the setters affect later datagrams; startIn opens the
 * sockets inside a network namespace.
 */
#include "testbed/udp_forwarder.hpp"

#include "testbed/namespace.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <optional>
#include <deque>
#include <random>
#include <vector>

namespace vorn::testbed {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {

// Splits at the last colon and strips brackets, so "[::1]:51820" gives host ::1 and port 51820;
// the port must run to the end and stay within 65535.
std::optional<udp::endpoint> parseEndpoint(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(text.data() + colon + 1, text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port > 65535) return std::nullopt;
  boost::system::error_code bad;
  auto address = asio::ip::make_address(host, bad);
  if (bad) return std::nullopt;
  return udp::endpoint(address, static_cast<unsigned short>(port));
}

void enlargeBuffers(udp::socket& socket) {
  // Bulk transfers queue many datagrams here; root may go past rmem_max.
  int size = 16 << 20;
  // 16 << 20 is 16 MiB; failures are ignored, leaving the default sizes.
  for (int option : {SO_RCVBUFFORCE, SO_SNDBUFFORCE})
    setsockopt(socket.native_handle(), SOL_SOCKET, option, &size, sizeof size);
}

}  // namespace

struct UdpForwarder::State {
  // One direction of the path: what arrives on `from` is held and then sent on `to`.
  struct Direction {
    struct Held {
      Clock::time_point due;
      std::vector<std::uint8_t> bytes;
    };
    // Holds references to sockets owned by State, which declares front and back before both
    // Directions so they exist first.
    Direction(asio::io_context& io, udp::socket& source, udp::socket& sink) : from(source), to(sink), timer(io) {}
    udp::socket& from;
    udp::socket& to;
    std::deque<Held> held;
    asio::steady_timer timer;
    // Keeps a second wait from being started while one is pending.
    bool timerArmed = false;
    // Large enough for any UDP payload; each direction has its own because both receives are
    // outstanding at once.
    std::array<std::uint8_t, 65536> buffer{};
    udp::endpoint sender;
    // Atomic because towardTarget() and towardClient() read them from other threads.
    std::atomic<std::uint64_t> forwarded{0};
    std::atomic<std::uint64_t> dropped{0};
  };

  asio::io_context io;
  udp::socket front{io};
  udp::socket back{io};
  udp::endpoint target;
  std::optional<udp::endpoint> client;
  Direction toTarget{io, front, back};
  Direction toClient{io, back, front};
  std::atomic<std::int64_t> delayMicros{0};
  std::atomic<double> lossRate{0};
  std::mt19937_64 random{std::random_device{}()};

  void receive(Direction& d) {
    d.from.async_receive_from(asio::buffer(d.buffer), d.sender, [this, &d](boost::system::error_code ec, std::size_t n) {
      // Cancellation from stop or close ends the chain; any other completion starts the next
      // receive.
      if (ec == asio::error::operation_aborted) return;
      // Other errors (an ICMP refusal reported on the next receive) end nothing.
      if (!ec) arrived(d, n);
      receive(d);
    });
  }

  void arrived(Direction& d, std::size_t n) {
    if (&d == &toTarget) client = d.sender;
    // Back-side datagrams from anyone but the target, or before any client is known, are discarded
    // and counted nowhere.
    if (&d == &toClient && (d.sender != target || !client)) return;
    // A draw in [0, 1): a rate of 0 never drops, a rate of 1.0 always does.
    if (std::uniform_real_distribution<double>(0, 1)(random) < lossRate.load()) {
      ++d.dropped;
      return;
    }
    auto delay = std::chrono::microseconds(delayMicros.load());
    // Sent at once only when nothing is queued, so a datagram never overtakes held ones after the
    // delay is lowered.
    if (delay.count() == 0 && d.held.empty()) {
      send(d, d.buffer.data(), n);
      return;
    }
    // Copied, because the next receive reuses the buffer.
    d.held.push_back({Clock::now() + delay, std::vector<std::uint8_t>(d.buffer.begin(), d.buffer.begin() + n)});
    if (!d.timerArmed) arm(d);
  }

  void arm(Direction& d) {
    d.timerArmed = true;
    // Waits for the front's due time; a later datagram with an earlier due time leaves behind it,
    // keeping the order.
    d.timer.expires_at(d.held.front().due);
    d.timer.async_wait([this, &d](boost::system::error_code ec) {
      d.timerArmed = false;
      // Cancelled on stop; the held datagrams are never sent.
      if (ec) return;
      auto now = Clock::now();
      while (!d.held.empty() && d.held.front().due <= now) {
        send(d, d.held.front().bytes.data(), d.held.front().bytes.size());
        d.held.pop_front();
      }
      if (!d.held.empty()) arm(d);
    });
  }

  void send(Direction& d, const std::uint8_t* bytes, std::size_t n) {
    boost::system::error_code ignored;
    // client is set here, since toClient arrivals are discarded until it is; the send error is
    // discarded and the datagram still counts as forwarded.
    d.to.send_to(asio::buffer(bytes, n), &d == &toTarget ? target : *client, 0, ignored);
    ++d.forwarded;
  }
};

Result<std::unique_ptr<UdpForwarder::State>> UdpForwarder::open(const std::string& target,
                                                                std::chrono::milliseconds oneWayDelay, double lossRate,
                                                                const std::string& listen) {
  auto targetEndpoint = parseEndpoint(target);
  if (!targetEndpoint) return fail("bad target address " + target);
  auto listenEndpoint = parseEndpoint(listen);
  if (!listenEndpoint) return fail("bad listen address " + listen);
  auto state = std::make_unique<State>();
  state->target = *targetEndpoint;
  state->delayMicros = std::chrono::duration_cast<std::chrono::microseconds>(oneWayDelay).count();
  state->lossRate = lossRate;
  boost::system::error_code ec;
  // If opening fails the bind is skipped, and ec carries the error to the check below.
  if (state->front.open(listenEndpoint->protocol(), ec); !ec) state->front.bind(*listenEndpoint, ec);
  if (ec) return fail("cannot listen on " + listen + ": " + ec.message());
  // Bound at once, so replies can be awaited before the first datagram goes out.
  if (state->back.open(targetEndpoint->protocol(), ec); !ec)
    state->back.bind(udp::endpoint(targetEndpoint->protocol(), 0), ec);
  if (ec) return fail("cannot open a socket toward " + target + ": " + ec.message());
  enlargeBuffers(state->front);
  enlargeBuffers(state->back);
  return state;
}

Result<std::unique_ptr<UdpForwarder>> UdpForwarder::start(const std::string& target, std::chrono::milliseconds oneWayDelay,
                                                          double lossRate, const std::string& listen) {
  auto state = open(target, oneWayDelay, lossRate, listen);
  if (!state) return std::unexpected(state.error());
  return std::unique_ptr<UdpForwarder>(new UdpForwarder(std::move(*state)));
}

Result<std::unique_ptr<UdpForwarder>> UdpForwarder::startIn(const Namespace& ns, const std::string& target,
                                                            std::chrono::milliseconds oneWayDelay, double lossRate,
                                                            const std::string& listen) {
  // Sockets are created in the namespace of the creating thread, so a
  // short-lived thread enters the namespace, opens them and ends; the
  // caller's thread stays where it is.
  Result<std::unique_ptr<State>> state = fail("not opened");
  // Captures state by reference; join() finishes before it is read.
  std::thread([&] {
    const std::string path = "/var/run/netns/" + ns.name();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      state = fail("cannot open " + path + ": " + std::strerror(errno));
      return;
    }
    const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
    // Saved before close(), which may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (!entered) {
      state = fail("cannot enter namespace " + ns.name() + ": " + std::strerror(error));
      return;
    }
    state = open(target, oneWayDelay, lossRate, listen);
  }).join();
  if (!state) return std::unexpected(state.error());
  return std::unique_ptr<UdpForwarder>(new UdpForwarder(std::move(*state)));
}

UdpForwarder::UdpForwarder(std::unique_ptr<State> state) : state_(std::move(state)) {
  state_->receive(state_->toTarget);
  state_->receive(state_->toClient);
  // Both receives are queued first, so run() has work and does not return at once.
  thread_ = std::thread([this] { state_->io.run(); });
  // The forwarder thread's CPU clock, which cpuSeconds() reads.
  hasCpuClock_ = pthread_getcpuclockid(thread_.native_handle(), &cpuClock_) == 0;
}

UdpForwarder::~UdpForwarder() {
  // Stopping ends run() and the join waits for the thread before State and its sockets are
  // destroyed.
  state_->io.stop();
  thread_.join();
}

std::string UdpForwarder::address() const {
  auto local = state_->front.local_endpoint();
  std::string host = local.address().to_string();
  // Bracketed, the same form parseEndpoint() accepts.
  if (local.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(local.port());
}

void UdpForwarder::setDelay(std::chrono::milliseconds oneWayDelay) {
  state_->delayMicros = std::chrono::duration_cast<std::chrono::microseconds>(oneWayDelay).count();
}

void UdpForwarder::setLossRate(double lossRate) { state_->lossRate = lossRate; }

UdpForwarder::Counts UdpForwarder::towardTarget() const {
  return {state_->toTarget.forwarded.load(), state_->toTarget.dropped.load()};
}

UdpForwarder::Counts UdpForwarder::towardClient() const {
  return {state_->toClient.forwarded.load(), state_->toClient.dropped.load()};
}

double UdpForwarder::cpuSeconds() const {
  timespec spent{};
  // 0 when the thread's CPU clock could not be obtained or read.
  if (!hasCpuClock_ || clock_gettime(cpuClock_, &spent) != 0) return 0;
  return static_cast<double>(spent.tv_sec) + static_cast<double>(spent.tv_nsec) / 1e9;
}

}  // namespace vorn::testbed
