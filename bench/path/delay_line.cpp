/*
 * Forwards datagrams from one UDP socket to another after a set delay. run loops on a single
 * thread, first sending every held datagram whose release time has passed, then reading a new
 * batch with recvmmsg into a ring of fixed slots (head_ is the oldest slot, held_ the count). Each
 * slot keeps the datagram bytes, its length and its release time. A Destination is guarded by a
 * mutex because one direction's thread learns the sender that the reply direction's thread sends
 * to. The counters are relaxed atomics so counts() can be read from another thread.
 */
#include "delay_line.hpp"

#include <poll.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <random>

namespace vorn::bench {

namespace {

std::int64_t nowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Caps each wait, which bounds how late run notices stop.
constexpr std::int64_t idleWaitNs = 50'000'000;

}  // namespace

// Rounds up to the next tick. Example: delay 10,000,000 ns, tick 4,000,000 ns and arrival
// 1,000,000 give due 11,000,000, released at 12,000,000. A due time already on a tick stays where
// it is.
std::int64_t releaseTime(const DelayShape& shape, std::int64_t arrival) {
  const std::int64_t due = arrival + shape.delayNs;
  if (shape.tickNs <= 0) return due;
  return (due + shape.tickNs - 1) / shape.tickNs * shape.tickNs;
}

void Destination::set(const sockaddr_storage& address, socklen_t length) {
  std::lock_guard lock(mutex_);
  address_ = address;
  length_ = length;
}

bool Destination::get(sockaddr_storage& address, socklen_t& length) const {
  std::lock_guard lock(mutex_);
  address = address_;
  length = length_;
  // A length of 0 means nothing has been set yet.
  return length_ != 0;
}

DelayLine::DelayLine(int input, int output, DelayShape shape, std::size_t slots, Destination& destination,
                     Destination* learn)
    : input_(input),
      output_(output),
      shape_(shape),
      destination_(destination),
      learn_(learn),
      storage_(slots * slotBytes),
      lengths_(slots),
      due_(slots),
      spill_(batch * slotBytes),
      random_(std::random_device{}() | 1) {
  const int on = 1;
  // Asks the kernel to attach its drop count for this socket to received messages; the result is
  // ignored.
  setsockopt(input_, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
}


bool DelayLine::dropAtRandom() {
  if (shape_.lossRate <= 0) return false;
  // xorshift64*: cheap, and quality is no concern for a loss pattern.
  random_ ^= random_ >> 12;
  random_ ^= random_ << 25;
  random_ ^= random_ >> 27;
  const std::uint64_t value = random_ * 0x2545F4914F6CDD1DULL;
  // The top 53 bits are scaled into [0,1). A lossRate of 1 or more drops every datagram.
  return static_cast<double>(value >> 11) * 0x1.0p-53 < shape_.lossRate;
}

void DelayLine::receive(std::int64_t now) {
  const std::size_t slots = lengths_.size();
  const std::size_t tail = (head_ + held_) % slots;
  const bool full = held_ == slots;
  // Contiguous free slots from the tail; when none are free the batch is read
  // into the spill area and counted, rather than left to overflow the socket.
  const std::size_t room = full ? batch : std::min<std::size_t>({batch, slots - held_, slots - tail});
  std::uint8_t* base = full ? spill_.data() : storage_.data() + tail * slotBytes;
  for (std::size_t i = 0; i < room; ++i) {
    vectors_[i] = {base + i * slotBytes, slotBytes};
    messages_[i].msg_hdr = {};
    messages_[i].msg_hdr.msg_iov = &vectors_[i];
    messages_[i].msg_hdr.msg_iovlen = 1;
    messages_[i].msg_hdr.msg_name = &names_[i];
    messages_[i].msg_hdr.msg_namelen = sizeof names_[i];
    messages_[i].msg_hdr.msg_control = controls_[i].bytes;
    messages_[i].msg_hdr.msg_controllen = sizeof controls_[i].bytes;
  }
  const int got = recvmmsg(input_, messages_.data(), static_cast<unsigned>(room), MSG_DONTWAIT, nullptr);
  // A full batch suggests more datagrams are queued, so run skips waiting on the next pass.
  moreWaiting_ = got == static_cast<int>(room);
  if (got <= 0) return;
  received_.fetch_add(static_cast<std::uint64_t>(got), std::memory_order_relaxed);

  // Only the last message's control data and sender are used. The kernel's drop count is
  // cumulative, so the latest value is enough.
  const msghdr& last = messages_[static_cast<std::size_t>(got) - 1].msg_hdr;
  for (cmsghdr* c = CMSG_FIRSTHDR(&last); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&last), c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
      std::uint32_t count = 0;
      std::memcpy(&count, CMSG_DATA(c), sizeof count);
      overflow_.store(count, std::memory_order_relaxed);
    }
  }
  // Compares first, so the mutex is taken only when the sender changes.
  if (learn_ != nullptr && (last.msg_namelen != learntLength_ || std::memcmp(&learnt_, last.msg_name, last.msg_namelen) != 0)) {
    std::memcpy(&learnt_, last.msg_name, last.msg_namelen);
    learntLength_ = last.msg_namelen;
    learn_->set(learnt_, learntLength_);
  }
  // A spilled batch has already updated the overflow count and the learnt address; it is then
  // discarded.
  if (full) {
    queueFull_.fetch_add(static_cast<std::uint64_t>(got), std::memory_order_relaxed);
    return;
  }

  // The whole batch shares one release time.
  const std::int64_t due = releaseTime(shape_, now);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
    const mmsghdr& message = messages_[i];
    // MSG_TRUNC means the datagram was longer than slotBytes.
    if ((message.msg_hdr.msg_flags & MSG_TRUNC) != 0) {
      oversize_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (dropAtRandom()) {
      lost_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    // A dropped datagram leaves a gap; later ones close it up.
    if (kept != i) std::memmove(base + kept * slotBytes, base + i * slotBytes, message.msg_len);
    // tail + kept stays below slots because room is at most slots - tail.
    lengths_[tail + kept] = message.msg_len;
    due_[tail + kept] = due;
    ++kept;
  }
  held_ += kept;
}

void DelayLine::sendDue(std::int64_t now) {
  const std::size_t slots = lengths_.size();
  while (held_ > 0 && due_[head_] <= now) {
    std::size_t count = 0;
    // Capping at slots - head_ keeps the run contiguous, so head_ + count never wraps.
    const std::size_t limit = std::min<std::size_t>({batch, held_, slots - head_});
    while (count < limit && due_[head_ + count] <= now) ++count;
    sockaddr_storage to{};
    socklen_t toLength = 0;
    if (!destination_.get(to, toLength)) {
      // With no destination learnt yet, the due datagrams are discarded and counted as send
      // errors.
      sendErrors_.fetch_add(count, std::memory_order_relaxed);
    } else {
      for (std::size_t i = 0; i < count; ++i) {
        vectors_[i] = {storage_.data() + (head_ + i) * slotBytes, lengths_[head_ + i]};
        messages_[i].msg_hdr = {};
        messages_[i].msg_hdr.msg_iov = &vectors_[i];
        messages_[i].msg_hdr.msg_iovlen = 1;
        // Every message points at the local `to`, which lives until the sends finish.
        messages_[i].msg_hdr.msg_name = &to;
        messages_[i].msg_hdr.msg_namelen = toLength;
      }
      std::size_t sent = 0;
      while (sent < count) {
        // Retries the rest after a partial send. EINTR retries without skipping anything.
        const int n = sendmmsg(output_, messages_.data() + sent, static_cast<unsigned>(count - sent), 0);
        if (n > 0) {
          sent += static_cast<std::size_t>(n);
          forwarded_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
        } else if (errno != EINTR) {
          // The first of the batch failed (say, an unreachable port); skip it.
          ++sent;
          sendErrors_.fetch_add(1, std::memory_order_relaxed);
        }
      }
    }
    head_ = (head_ + count) % slots;
    held_ -= count;
  }
}

void DelayLine::run(const std::atomic<bool>& stop) {
  // Wake at the release time itself, not up to 50 us after it.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  pollfd wait{input_, POLLIN, 0};
  while (!stop.load(std::memory_order_relaxed)) {
    std::int64_t now = nowNs();
    sendDue(now);
    if (!moreWaiting_) {
      // Waits until the oldest datagram is due, never longer than idleWaitNs, and not at all if it
      // is already overdue.
      const std::int64_t until = held_ > 0 ? std::clamp<std::int64_t>(due_[head_] - now, 0, idleWaitNs) : idleWaitNs;
      const timespec timeout{static_cast<time_t>(until / 1'000'000'000), static_cast<long>(until % 1'000'000'000)};
      wait.revents = 0;
      // On a timeout or no input the loop goes back to sendDue.
      if (ppoll(&wait, 1, &timeout, nullptr) <= 0 || (wait.revents & POLLIN) == 0) continue;
      // The time is read again after sleeping so new arrivals are delayed from when they were
      // read.
      now = nowNs();
    }
    receive(now);
  }
}

DelayLineCounts DelayLine::counts() const {
  // Each counter is loaded on its own, so the set is not one consistent snapshot.
  return {received_.load(std::memory_order_relaxed),  forwarded_.load(std::memory_order_relaxed),
          lost_.load(std::memory_order_relaxed),      queueFull_.load(std::memory_order_relaxed),
          oversize_.load(std::memory_order_relaxed),  overflow_.load(std::memory_order_relaxed),
          sendErrors_.load(std::memory_order_relaxed)};
}

}  // namespace vorn::bench
