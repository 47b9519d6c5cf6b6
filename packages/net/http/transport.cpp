#include "http/transport.hpp"

#include "http/forward_conn.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <deque>
#include <map>
#include <mutex>
#include <optional>

namespace vorn::http {

namespace asio = boost::asio;

// Idle connections per destination, newest last. Each waits with a pending
// read (to see the origin close it) and a timer (the idle timeout); whichever
// fires first while the connection is still idle closes it.
class Transport::Pool : public std::enable_shared_from_this<Pool> {
 public:
  explicit Pool(TransportOptions options) : options_(std::move(options)) {}

  ~Pool() {
    for (auto& [key, list] : idle_)
      for (auto& entry : list) entry->upstream.conn.close();
  }

  std::optional<Upstream> take(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = idle_.find(key);
    if (it == idle_.end()) return std::nullopt;
    auto entry = std::move(it->second.back());
    it->second.pop_back();
    if (it->second.empty()) idle_.erase(it);
    asio::post(entry->timer.get_executor(), [entry] { entry->timer.cancel(); });
    Upstream up = std::move(entry->upstream);
    up.reused = true;
    return up;
  }

  void put(Upstream up) {
    auto timerExecutor = asio::make_strand(up.conn.get_executor());
    auto entry = std::make_shared<Entry>(std::move(up), timerExecutor);
    std::weak_ptr<Pool> weakPool = weak_from_this();
    std::weak_ptr<Entry> weakEntry = entry;
    auto evictIfIdle = [weakPool, weakEntry] {
      if (auto pool = weakPool.lock()) pool->evict(weakEntry);
    };
    std::lock_guard lock(mu_);
    auto& list = idle_[entry->upstream.poolKey];
    if (list.size() >= options_.maxIdlePerDestination) {
      entry->upstream.conn.close();
      return;
    }
    // Both waits start before anyone can take the connection; their handlers
    // never run inline, so they cannot need the lock held here.
    entry->timer.expires_after(options_.idleTimeout);
    entry->timer.async_wait([evictIfIdle](ErrorCode ec) {
      if (!ec) evictIfIdle();
    });
    entry->upstream.watch->watch(evictIfIdle);
    list.push_back(std::move(entry));
  }

 private:
  struct Entry {
    Entry(Upstream up, asio::any_io_executor executor) : upstream(std::move(up)), timer(executor) {}
    Upstream upstream;
    asio::steady_timer timer;
  };

  // Closes the connection if it is still idle; a lent one is left alone.
  void evict(const std::weak_ptr<Entry>& weakEntry) {
    auto entry = weakEntry.lock();
    if (!entry) return;
    std::lock_guard lock(mu_);
    auto it = idle_.find(entry->upstream.poolKey);
    if (it == idle_.end()) return;
    auto& list = it->second;
    auto pos = std::ranges::find(list, entry);
    if (pos == list.end()) return;
    list.erase(pos);
    if (list.empty()) idle_.erase(it);
    entry->upstream.conn.close();
  }

  TransportOptions options_;
  std::mutex mu_;  // guards idle_
  std::map<std::string, std::deque<std::shared_ptr<Entry>>> idle_;
};

Transport::Transport(DialFunction dial, TransportOptions options)
    : dial_(std::move(dial)), tls_(std::move(options.tls)), pool_(std::make_shared<Pool>(options)) {}

boost::asio::ssl::context& Transport::tlsContext() {
  // Reading the system's CA store costs tens of milliseconds and a megabyte
  // or two: only a relay that forwards https pays for it.
  std::call_once(tlsOnce_, [this] {
    if (!tls_) tls_ = systemTlsContext();
  });
  return *tls_;
}

Transport::~Transport() = default;

asio::awaitable<Result<Upstream>> Transport::Connect(const Target& target) {
  std::string key = target.poolKey();
  if (auto pooled = pool_->take(key)) co_return std::move(*pooled);

  auto dialled = co_await dial_(target.address());
  if (!dialled) co_return std::unexpected(dialled.error());
  auto watched = makeWatchedConn(std::move(*dialled));
  Upstream up;
  up.poolKey = std::move(key);
  up.watch = watched.watch;
  if (target.tls()) {
    auto secured = co_await tlsClientHandshake(std::move(watched.conn), tlsContext(), target.host);
    if (!secured) co_return std::unexpected(secured.error());
    up.conn = std::move(*secured);
  } else {
    up.conn = std::move(watched.conn);
  }
  co_return up;
}

void Transport::Release(Upstream upstream) {
  if (upstream.buffer.size() > 0) {
    upstream.conn.close();
    return;
  }
  upstream.reused = false;
  pool_->put(std::move(upstream));
}

}  // namespace vorn::http
