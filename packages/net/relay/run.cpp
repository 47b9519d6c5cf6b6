/*
 * Starts and runs a relay. Start checks the password's length, turns it into the credential,
 * starts the tunnel, listens on a loopback port the system picks, then joins dialler, proxy and
 * HTTP server loop over an I/O pool and sets it running. WaitIdle ticks the idle watch against the
 * relay's clock until the done signal closes, closing the relay or trimming memory as the watch
 * says. Close runs its body once: it closes the done signal, which wakes WaitIdle, shuts the
 * server down within a deadline and closes the tunnel. The destructor calls Close and then frees
 * the parts in dependency order.
 */
#include "relay/run.hpp"

#include "http/listeners.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <malloc.h>
#include <unistd.h>

#include <thread>

namespace vorn::relay {

namespace {

namespace asio = boost::asio;

constexpr std::size_t shortestPassword = 16;
constexpr auto directConnectLimit = std::chrono::seconds(30);
constexpr auto readHeaderTimeout = std::chrono::seconds(30);
constexpr auto idleWatchPeriod = std::chrono::seconds(5);
constexpr auto shutdownDeadline = std::chrono::seconds(2);

// Between one and four threads; hardware_concurrency() may give 0, which max turns into 1, and
// eight cores give 4.
unsigned proxyThreads() { return std::max(1u, std::min(4u, std::thread::hardware_concurrency())); }

asio::awaitable<Status> statusOf(std::string name, std::shared_ptr<Tunnel> tunnel) {
  const auto handshake = co_await tunnel->Handshake();
  // A tunnel with no handshake to report answers 0.
  co_return Status{std::move(name), handshake.value_or(0), static_cast<std::int64_t>(getpid())};
}

class SteadyTickWait final : public TickWait {
 public:
  // `at` counts nanoseconds from the steady clock's epoch, as steadyTime() does, so it converts
  // straight to a steady time point.
  bool waitUntil(const DoneSignal& done, std::chrono::nanoseconds at) override {
    return done.waitUntil(std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(at)));
  }
};

}  // namespace

TickWait& steadyTickWait() {
  static SteadyTickWait wait;
  return wait;
}

// The flag is set under the lock so a waiter's predicate cannot miss it; the notify follows once
// the lock is released.
void DoneSignal::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool DoneSignal::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// The predicate covers spurious wakeups and a close that came before the wait began; at the
// deadline it gives the flag's value.
bool DoneSignal::waitUntil(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [this] { return closed_; });
}

Result<std::unique_ptr<Running>> Running::Start(Config config, TunnelStarter startTunnel, const TimeSource& time) {
  // This early exit wipes the secrets itself, since the tunnel start that would wipe them is never
  // reached.
  if (config.Password.size() < shortestPassword) {
    config.wipeSecrets();
    return fail("中継口の合言葉が短すぎます");
  }
  const std::string name = config.Name;
  // From here on the password exists only as the credential's digest; the
  // tunnel's start wipes the configuration's copy.
  const Credential credential(config.Password);
  auto tunnel = startTunnel(std::move(config));
  if (!tunnel) return std::unexpected(tunnel.error());

  auto io = std::make_unique<http::IoPool>(proxyThreads());
  namespace ip = boost::asio::ip;
  const ip::tcp::endpoint loopback(ip::address_v4::loopback(), 0);
  auto acceptor = http::listenOn(io->first().get_executor(), loopback, {.deferAccept = readHeaderTimeout});
  // The tunnel is already up here, so it is closed before the failure is returned.
  if (!acceptor) {
    (*tunnel)->Close();
    return fail("listen tcp 127.0.0.1:0: " + acceptor.error().text);
  }

  std::unique_ptr<Running> running(new Running());
  running->time_ = &time;
  running->io_ = std::move(io);
  ErrorCode ec;
  // Port 0 asked for any free port; the one actually bound is read back for clients.
  running->Port = acceptor->local_endpoint(ec).port();
  running->Tunnel = *tunnel;

  auto status = [name, tunnel = running->Tunnel] { return statusOf(name, tunnel); };
  auto dialer = std::make_shared<Dialer>(realDialPaths(running->Tunnel), directConnectLimit, time);
  // The stop callback holds a raw pointer; the proxy that keeps it is released in the destructor
  // before the Running itself goes.
  Running* self = running.get();
  running->Proxy = NewProxy(dialer, credential, status, [self] { self->Close(); }, time);

  auto server = running->Proxy;
  auto* pool = running->io_.get();
  running->http_ = std::make_shared<http::ServerLoop>(
      pool->first(), [server](http::Exchange& ex) { return server->ServeHTTP(ex); },
      http::ServerLoopOptions{.readHeaderTimeout = readHeaderTimeout});
  running->http_->Serve(std::move(*acceptor), pool->executors());
  pool->run();
  return running;
}

Running::~Running() {
  Close();
  io_->stop();
  // What is bound to the proxy's io_contexts goes before them: the server's
  // listener and connections, then the request handler, whose forwarder
  // keeps a pool of origin connections with their sockets and timers.
  http_->Release();
  http_.reset();
  Proxy.reset();
  io_.reset();
}

void Running::WaitIdle(std::chrono::nanoseconds idleLimit, TickWait& wait) {
  IdleWatch watch(Proxy->Activity(), idleLimit, idleWatchPeriod);
  auto tick = time_->now();
  for (;;) {
    // Ticks are spaced from a fixed start rather than from each wake: starting at 100 s, the waits
    // end at 105, 110, 115 s, so a late wake does not push later ticks back.
    tick += idleWatchPeriod;
    // True once Close has run, from this thread or any other.
    if (wait.waitUntil(done_, tick)) return;
    switch (watch.tick()) {
      case IdleWatch::Step::Close:
        Close();
        return;
      case IdleWatch::Step::Trim:
        // The allocator gives back what the load before had freed, which it
        // would otherwise keep for good.
        malloc_trim(0);
        break;
      case IdleWatch::Step::Wait:
        break;
    }
  }
}

void Running::Close() {
  // call_once makes concurrent callers wait until the first caller's body has finished.
  std::call_once(once_, [this] {
    done_.close();
    // The shutdown deadline is on the real steady clock, not on `time_`.
    http_->Shutdown(std::chrono::steady_clock::now() + shutdownDeadline);
    Tunnel->Close();
  });
}

}  // namespace vorn::relay
