#include "relay/host_lookup.hpp"

#include "base/deadline.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>

#include <fcntl.h>
#include <netdb.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace vorn::relay {

namespace {

// What a worker and its waiter share. The worker keeps it, and so the
// descriptor it signals, until it has answered, whether anyone still waits.
struct Pending {
  ~Pending() {
    if (ready >= 0) ::close(ready);
  }
  std::mutex mu;
  std::optional<Result<std::vector<IpAddress>>> answer;  // guarded by mu
  int ready = -1;  // an eventfd, written once the answer is in
  std::atomic<bool> abandoned{false};  // the waiter left without an answer
};

struct Job {
  std::shared_ptr<Pending> pending;
  HostLookup lookup;
  std::string host;
};

// Runs jobs on at most hostLookupWorkers threads; a worker that finishes one
// takes the next waiting, and ends when none waits.
class Workers {
 public:
  // False when no thread could be started for it.
  bool submit(Job job) {
    {
      std::lock_guard lock(mu_);
      if (running_ == hostLookupWorkers) {
        waiting_.push_back(std::move(job));
        return true;
      }
      ++running_;
    }
    try {
      std::thread([this, job = std::move(job)]() mutable { work(std::move(job)); }).detach();
      return true;
    } catch (const std::system_error&) {
      std::lock_guard lock(mu_);
      --running_;
      return false;
    }
  }

 private:
  void work(Job job) {
    while (true) {
      if (!job.pending->abandoned.load(std::memory_order_relaxed)) answer(job);
      std::lock_guard lock(mu_);
      if (waiting_.empty()) {
        --running_;
        return;
      }
      job = std::move(waiting_.front());
      waiting_.pop_front();
    }
  }

  static void answer(Job& job) {
    auto result = job.lookup(job.host);
    {
      std::lock_guard lock(job.pending->mu);
      job.pending->answer = std::move(result);
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(job.pending->ready, &one, sizeof one);
  }

  std::mutex mu_;
  std::deque<Job> waiting_;  // guarded by mu_
  std::size_t running_ = 0;  // guarded by mu_
};

// Never destroyed: a worker may still be inside the resolver at exit.
Workers& workers() {
  static auto* shared = new Workers;
  return *shared;
}

std::string systemReason(int error) { return std::error_code(error, std::generic_category()).message(); }

std::string reasonOf(int code) {
  switch (code) {
    case EAI_NONAME:
    case EAI_NODATA:
    case EAI_ADDRFAMILY:
      return "no such host";
    case EAI_AGAIN:
      return ErrorCode(asio::error::host_not_found_try_again).message();
    case EAI_FAIL:
      return ErrorCode(asio::error::no_recovery).message();
    case EAI_SYSTEM:
      return systemReason(errno);
    default:
      return gai_strerror(code);
  }
}

}  // namespace

Result<std::vector<IpAddress>> systemHostLookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  if (const int code = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); code != 0) return fail(reasonOf(code));
  std::vector<IpAddress> addrs;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    std::optional<IpAddress> address;
    if (entry->ai_family == AF_INET) {
      std::array<std::uint8_t, 4> bytes;
      std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr, bytes.size());
      address = IpAddress::v4(bytes);
    } else if (entry->ai_family == AF_INET6) {
      std::array<std::uint8_t, 16> bytes;
      std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr, bytes.size());
      address = IpAddress::v6(bytes);
    }
    if (address && std::find(addrs.begin(), addrs.end(), *address) == addrs.end()) addrs.push_back(*address);
  }
  ::freeaddrinfo(found);
  return addrs;
}

asio::awaitable<std::optional<Result<std::vector<IpAddress>>>> lookupOnWorker(HostLookup lookup, std::string host,
                                                                             Deadline deadline) {
  auto pending = std::make_shared<Pending>();
  pending->ready = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (pending->ready < 0) co_return fail(systemReason(errno));
  // The waiter watches a descriptor of its own, closed when it leaves, while
  // the worker's stays open for its late write.
  const int watched = ::fcntl(pending->ready, F_DUPFD_CLOEXEC, 0);
  if (watched < 0) co_return fail(systemReason(errno));
  asio::posix::stream_descriptor ready(co_await asio::this_coro::executor, watched);

  if (!workers().submit({pending, std::move(lookup), std::move(host)})) co_return fail(systemReason(EAGAIN));

  auto answered = [&]() -> asio::awaitable<ErrorCode> {
    ErrorCode ec;
    co_await ready.async_wait(asio::posix::descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  };
  auto outcome = co_await untilDeadline(answered(), deadline);
  if (!outcome || *outcome) {
    pending->abandoned = true;
    co_return std::nullopt;
  }
  std::lock_guard lock(pending->mu);
  co_return std::move(*pending->answer);
}

}  // namespace vorn::relay
