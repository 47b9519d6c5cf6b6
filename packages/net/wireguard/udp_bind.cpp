#include "wireguard/udp_bind.hpp"

#include "base/counters.hpp"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

namespace vorn::wireguard {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// Datagrams per system call, in both directions.
constexpr std::size_t batchSize = 32;
// Receive calls per wake-up before yielding to other work on the executor.
constexpr int batchesPerWakeup = 4;
// Larger than any UDP payload, so nothing is ever truncated.
constexpr std::size_t slotSize = 65536;
// Bursts at line rate overflow the default socket buffers and lose datagrams.
// A receive window may reach 16 MiB, and a sender whose acknowledgements
// come in batches sends that much in bursts: with 4 MiB the socket dropped
// datagrams on a 40 ms path. Only what waits takes memory.
constexpr int socketBufferBytes = 16 << 20;
// The kernel's limits on one segmented message: its segment count
// (UDP_MAX_SEGMENTS) and the payload one IP packet could carry.
constexpr std::size_t maxSegments = 64;
constexpr std::size_t maxSegmentedBytes = 65507;
// Attempts to find a port free in both families when the system chooses.
constexpr int portAttempts = 100;

// Root may exceed the system's cap; anyone else gets up to the cap.
void enlargeBuffers(udp::socket& socket) {
  const int fd = socket.native_handle();
  for (const auto& [forced, capped] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}}) {
    if (::setsockopt(fd, SOL_SOCKET, forced, &socketBufferBytes, sizeof socketBufferBytes) != 0) {
      ::setsockopt(fd, SOL_SOCKET, capped, &socketBufferBytes, sizeof socketBufferBytes);
    }
  }
  // Each datagram then carries the count of those dropped for want of room.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
}

}  // namespace

struct UdpBind::Socket {
  struct Queued {
    std::size_t offset;
    std::size_t size;
    Endpoint to;
  };

  // One message of a flush: `count` queued datagrams from `first` on.
  struct Message {
    std::size_t first;
    std::size_t count;
  };

  Socket(asio::any_io_executor executor, SendBatch send)
      : socket(std::move(executor)),
        inbound(std::make_unique_for_overwrite<std::uint8_t[]>(batchSize * slotSize)),
        sendBatch(send) {
    outbound.reserve(batchSize * 2048);
    queue.reserve(batchSize);
  }

  void flush();
  // How many queued datagrams from `first` on can leave as one segmented
  // message: all of the first one's size and endpoint, but the last may be
  // shorter, as the kernel cuts the message.
  std::size_t runFrom(std::size_t first) const;
  // Lays out the messages for the queued datagrams from `first` on; returns
  // how many.
  std::size_t prepare(std::size_t first);
  void noteOverflows(msghdr& received);

  udp::socket socket;
  bool closed = false;
  // Receiving: untouched pages of the slots cost no memory.
  std::unique_ptr<std::uint8_t[]> inbound;
  std::array<sockaddr_storage, batchSize> sources;
  std::array<iovec, batchSize> inVectors;
  std::array<mmsghdr, batchSize> inHeaders;
  struct alignas(cmsghdr) Control {
    std::uint8_t bytes[CMSG_SPACE(sizeof(std::uint32_t))];
  };
  std::array<Control, batchSize> inControls;
  std::uint32_t overflows = 0;  // the kernel's running count, as last seen
  // Sending: the queued datagrams back to back, and where each goes.
  std::vector<std::uint8_t> outbound;
  std::vector<Queued> queue;
  std::array<iovec, batchSize> outVectors;
  std::array<mmsghdr, batchSize> outHeaders;
  std::array<Message, batchSize> outMessages;
  struct alignas(cmsghdr) SegmentControl {
    std::uint8_t bytes[CMSG_SPACE(sizeof(std::uint16_t))];
  };
  std::array<SegmentControl, batchSize> outControls;
  SendBatch sendBatch;
  // Cleared for good once the kernel refuses a segmented message.
  bool segmenting = true;
  bool flushPosted = false;
};

std::size_t UdpBind::Socket::runFrom(std::size_t first) const {
  const Queued& head = queue[first];
  std::size_t bytes = head.size;
  std::size_t end = first + 1;
  while (end < queue.size() && end - first < maxSegments && queue[end - 1].size == head.size) {
    const Queued& next = queue[end];
    if (next.size > head.size || next.size == 0 || bytes + next.size > maxSegmentedBytes || next.to != head.to) break;
    bytes += next.size;
    ++end;
  }
  return end - first;
}

std::size_t UdpBind::Socket::prepare(std::size_t first) {
  std::size_t messages = 0;
  for (std::size_t i = first; i < queue.size(); ++messages) {
    const std::size_t count = segmenting ? runFrom(i) : 1;
    // A run lies back to back in the outbound buffer: one vector covers it.
    const std::size_t bytes = queue[i + count - 1].offset + queue[i + count - 1].size - queue[i].offset;
    outVectors[messages] = {outbound.data() + queue[i].offset, bytes};
    mmsghdr& header = outHeaders[messages];
    header = {};
    header.msg_hdr.msg_name = queue[i].to.data();
    header.msg_hdr.msg_namelen = static_cast<socklen_t>(queue[i].to.size());
    header.msg_hdr.msg_iov = &outVectors[messages];
    header.msg_hdr.msg_iovlen = 1;
    if (count > 1) {
      header.msg_hdr.msg_control = outControls[messages].bytes;
      header.msg_hdr.msg_controllen = sizeof outControls[messages].bytes;
      cmsghdr* control = CMSG_FIRSTHDR(&header.msg_hdr);
      control->cmsg_level = SOL_UDP;
      control->cmsg_type = UDP_SEGMENT;
      control->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto segment = static_cast<std::uint16_t>(queue[i].size);
      std::memcpy(CMSG_DATA(control), &segment, sizeof segment);
    }
    outMessages[messages] = {i, count};
    i += count;
  }
  return messages;
}

void UdpBind::Socket::flush() {
  std::size_t count = prepare(0);
  std::size_t sent = 0;
  while (sent < count) {
    const int n = sendBatch(socket.native_handle(), &outHeaders[sent], static_cast<unsigned>(count - sent), MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    const Message& failed = outMessages[sent];
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {  // the kernel is full: drop the rest
      counters::net().sendDrops.add(queue.size() - failed.first);
      break;
    }
    if (failed.count > 1 && (errno == EIO || errno == EINVAL)) {
      // No segmentation here (a device without checksum offload, an old
      // kernel, a route whose MTU is below the segment): the same datagrams
      // go again one by one, and so does everything after.
      segmenting = false;
      count = prepare(failed.first);
      sent = 0;
      continue;
    }
    counters::net().sendDrops.add(failed.count);  // a refused message is dropped alone
    ++sent;
  }
  queue.clear();
  outbound.clear();
}

void UdpBind::Socket::noteOverflows(msghdr& received) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&received); c != nullptr; c = CMSG_NXTHDR(&received, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SO_RXQ_OVFL) continue;
    std::uint32_t total = 0;
    std::memcpy(&total, CMSG_DATA(c), sizeof total);
    counters::net().socketOverflows.add(static_cast<std::uint32_t>(total - overflows));
    overflows = total;
  }
}

UdpBind::UdpBind(asio::any_io_executor executor, Receiver receiver, SendBatch sendBatch)
    : executor_(std::move(executor)), receiver_(std::move(receiver)), sendBatch_(sendBatch) {}

UdpBind::~UdpBind() { close(); }

vorn::Result<void> UdpBind::open(std::uint16_t port) {
  if (isOpen()) return {};
  for (int attempt = 0; attempt < (port == 0 ? portAttempts : 1); ++attempt) {
    auto opened = openBoth(port);
    if (opened) {
      port_ = *opened;
      if (v4_) receive(v4_);
      if (v6_) receive(v6_);
      return {};
    }
    if (port != 0 || attempt + 1 == portAttempts) return std::unexpected(opened.error());
  }
  return vorn::fail("cannot open UDP sockets");
}

vorn::Result<std::uint16_t> UdpBind::openBoth(std::uint16_t port) {
  boost::system::error_code error;
  auto v4 = std::make_shared<Socket>(executor_, sendBatch_);
  v4->socket.open(udp::v4(), error);
  if (!error) v4->socket.bind(Endpoint(udp::v4(), port), error);
  if (error) return vorn::fail("cannot open the IPv4 UDP socket: " + error.message());
  const std::uint16_t chosen = v4->socket.local_endpoint(error).port();
  if (error) return vorn::fail("cannot read the UDP port: " + error.message());

  auto v6 = std::make_shared<Socket>(executor_, sendBatch_);
  v6->socket.open(udp::v6(), error);
  if (error == asio::error::address_family_not_supported) {
    v6.reset();  // a host without IPv6 still serves IPv4 peers
  } else {
    if (!error) v6->socket.set_option(asio::ip::v6_only(true), error);
    if (!error) v6->socket.bind(Endpoint(udp::v6(), chosen), error);
    if (error == boost::system::errc::address_not_available) {
      v6.reset();
    } else if (error) {
      return vorn::fail("cannot open the IPv6 UDP socket: " + error.message());
    }
  }
  for (auto* socket : {v4.get(), v6.get()}) {
    if (socket == nullptr) continue;
    socket->socket.non_blocking(true, error);
    enlargeBuffers(socket->socket);
  }
  v4_ = std::move(v4);
  v6_ = std::move(v6);
  return chosen;
}

void UdpBind::close() {
  for (auto* socket : {&v4_, &v6_}) {
    if (!*socket) continue;
    (*socket)->flush();
    (*socket)->closed = true;
    boost::system::error_code ignored;
    (*socket)->socket.close(ignored);
    socket->reset();
  }
  port_ = 0;
}

bool UdpBind::send(const Endpoint& to, std::span<const std::uint8_t> datagram) {
  const auto& socket = to.address().is_v4() ? v4_ : v6_;
  if (!socket) return false;
  if (socket->queue.size() == batchSize) socket->flush();
  socket->queue.push_back({socket->outbound.size(), datagram.size(), to});
  socket->outbound.insert(socket->outbound.end(), datagram.begin(), datagram.end());
  if (!receiving_) flushLater(socket);
  return true;
}

void UdpBind::flushLater(const std::shared_ptr<Socket>& socket) {
  if (socket->flushPosted) return;
  // Runs after the current handler: everything it produces leaves in one call.
  socket->flushPosted = true;
  asio::post(executor_, [socket] {
    socket->flushPosted = false;
    if (!socket->closed) socket->flush();
  });
}

void UdpBind::receive(const std::shared_ptr<Socket>& socket) {
  socket->socket.async_wait(udp::socket::wait_read, [this, socket](const boost::system::error_code&) {
    // Once closed, the bind may be gone: touch nothing but the socket.
    if (socket->closed) return;
    receiving_ = true;
    drain(*socket);
    receiving_ = false;
    if (socket->closed) return;
    // Answers to the batch leave once the work it posted has run as well
    // (the network sends the acknowledgement of a burst's end after the
    // burst): one system call for all of them, before the next wait.
    for (const auto& each : {v4_, v6_}) {
      if (each && !each->queue.empty()) flushLater(each);
    }
    receive(socket);
  });
}

void UdpBind::drain(Socket& socket) {
  for (int round = 0; round < batchesPerWakeup; ++round) {
    for (std::size_t i = 0; i < batchSize; ++i) {
      socket.inVectors[i] = {socket.inbound.get() + i * slotSize, slotSize};
      socket.inHeaders[i] = {};
      socket.inHeaders[i].msg_hdr.msg_name = &socket.sources[i];
      socket.inHeaders[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      socket.inHeaders[i].msg_hdr.msg_iov = &socket.inVectors[i];
      socket.inHeaders[i].msg_hdr.msg_iovlen = 1;
      socket.inHeaders[i].msg_hdr.msg_control = socket.inControls[i].bytes;
      socket.inHeaders[i].msg_hdr.msg_controllen = sizeof socket.inControls[i].bytes;
    }
    const int got = ::recvmmsg(socket.socket.native_handle(), socket.inHeaders.data(), batchSize, MSG_DONTWAIT, nullptr);
    if (got <= 0) return;
    socket.noteOverflows(socket.inHeaders[static_cast<std::size_t>(got - 1)].msg_hdr);
    for (int i = 0; i < got && !socket.closed; ++i) {
      const mmsghdr& header = socket.inHeaders[static_cast<std::size_t>(i)];
      Endpoint from;
      std::memcpy(from.data(), header.msg_hdr.msg_name, header.msg_hdr.msg_namelen);
      from.resize(header.msg_hdr.msg_namelen);
      receiver_(std::span(socket.inbound.get() + static_cast<std::size_t>(i) * slotSize, header.msg_len), from);
    }
    if (socket.closed || static_cast<std::size_t>(got) < batchSize) return;
  }
}

}  // namespace vorn::wireguard
