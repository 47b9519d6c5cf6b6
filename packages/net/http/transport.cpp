#include "http/transport.hpp"

#include "http/forward_conn.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

namespace vorn::http {

namespace asio = boost::asio;

// Idle connections per destination, newest last. Each waits with a pending
// read (to see the origin close it) and a timer (the idle timeout); whichever
// fires first while the connection is still idle closes it.
//
// The idle limit is kept by connections that stay idle: one put back while
// the limit is reached is surplus and gets a short grace instead of the idle
// timeout. Many clients sending to one origin at once hand connections back
// and take them again within moments; closing the surplus at once would make
// nearly every other request dial anew.
class Transport::Pool : public std::enable_shared_from_this<Pool> {
 public:
  explicit Pool(TransportOptions options) : options_(std::move(options)) {}

  ~Pool() {
    for (auto& [key, list] : idle_)
      for (auto& entry : list) entry->upstream.conn.close();
  }

  // Prefers the newest connection that runs on `executor`: its reads and
  // writes then complete without a hop to another thread. The lock covers
  // only the list: every thread of the proxy takes it twice per request.
  std::optional<Upstream> take(const std::string& key, const asio::any_io_executor& executor) {
    std::shared_ptr<Entry> entry;
    {
      std::lock_guard lock(mu_);
      auto it = idle_.find(key);
      if (it == idle_.end()) return std::nullopt;
      auto& list = it->second;
      auto pos = std::find_if(list.rbegin(), list.rend(), [&](const auto& e) { return e->home == executor; });
      auto chosen = pos == list.rend() ? std::prev(list.end()) : std::prev(pos.base());
      entry = std::move(*chosen);
      list.erase(chosen);
      if (list.empty()) idle_.erase(it);
    }
    asio::post(entry->timer.get_executor(), [entry] { entry->timer.cancel(); });
    Upstream up = std::move(entry->upstream);
    up.reused = true;
    return up;
  }

  void put(Upstream up) {
    auto home = up.conn.get_executor();
    auto entry = std::make_shared<Entry>(std::move(up), home);
    // The watch starts before anyone can take the connection, and outside
    // the lock: its first read may cost a system call. Neither its handler
    // nor the timer's runs inline, so neither can need the lock held here.
    std::weak_ptr<Pool> weakPool = weak_from_this();
    std::weak_ptr<Entry> weakEntry = entry;
    entry->upstream.watch->watch([weakPool, weakEntry] {
      if (auto pool = weakPool.lock()) pool->evict(weakEntry, false);
    });
    std::lock_guard lock(mu_);
    // The origin may have closed it already, before it was listed.
    if (entry->ended) {
      entry->upstream.conn.close();
      return;
    }
    auto& list = idle_[entry->key];
    bool surplus = list.size() >= options_.maxIdlePerDestination;
    wait(entry, surplus ? std::min(options_.surplusGrace, options_.idleTimeout) : options_.idleTimeout, surplus);
    list.push_back(std::move(entry));
  }

 private:
  struct Entry {
    Entry(Upstream up, asio::any_io_executor executor)
        : key(up.poolKey), upstream(std::move(up)), home(executor), timer(asio::make_strand(executor)) {}
    const std::string key;  // a taker moves `upstream` out without the lock
    Upstream upstream;
    asio::any_io_executor home;
    asio::steady_timer timer;
    std::chrono::steady_clock::time_point idleSince = std::chrono::steady_clock::now();
    bool ended = false;  // guarded by mu_: a wait fired before put listed it
  };
  using Entries = std::deque<std::shared_ptr<Entry>>;

  // Called with mu_ held.
  void wait(const std::shared_ptr<Entry>& entry, std::chrono::steady_clock::duration after, bool surplus) {
    std::weak_ptr<Pool> weakPool = weak_from_this();
    std::weak_ptr<Entry> weakEntry = entry;
    entry->timer.expires_after(after);
    entry->timer.async_wait([weakPool, weakEntry, surplus](ErrorCode ec) {
      if (ec) return;
      if (auto pool = weakPool.lock()) pool->evict(weakEntry, surplus);
    });
  }

  // Closes the connection if it is still idle; a lent one is left alone. A
  // surplus connection whose grace has passed stays only if the destination
  // is back within its limit, for the rest of the idle timeout.
  void evict(const std::weak_ptr<Entry>& weakEntry, bool surplus) {
    auto entry = weakEntry.lock();
    if (!entry) return;
    std::lock_guard lock(mu_);
    auto it = idle_.find(entry->key);
    bool listed = it != idle_.end();
    auto pos = listed ? std::ranges::find(it->second, entry) : Entries::iterator{};
    if (!listed || pos == it->second.end()) {
      // Lent out (then this mark is never read), or not listed yet.
      entry->ended = true;
      return;
    }
    auto& list = it->second;
    if (surplus && list.size() <= options_.maxIdlePerDestination) {
      auto left = entry->idleSince + options_.idleTimeout - std::chrono::steady_clock::now();
      wait(entry, std::max(left, std::chrono::steady_clock::duration::zero()), false);
      return;
    }
    list.erase(pos);
    if (list.empty()) idle_.erase(it);
    entry->upstream.conn.close();
  }

  TransportOptions options_;
  std::mutex mu_;  // guards idle_
  std::map<std::string, Entries> idle_;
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
  if (auto pooled = pool_->take(key, co_await asio::this_coro::executor)) co_return std::move(*pooled);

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
