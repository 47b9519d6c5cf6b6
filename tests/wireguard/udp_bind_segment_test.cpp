// Runs of equal datagrams to one endpoint leave the engine's UDP socket as
// segmented messages, which the kernel cuts back into datagrams: each must
// reach a real socket intact, alone and in order. A kernel that refuses
// segmentation gets the same datagrams one by one, then and from then on.
#include "wireguard/udp_bind.hpp"

#include <boost/asio/io_context.hpp>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace vorn::wireguard {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// What the send seam saw: per segmented message its segment size and bytes.
struct Segmented {
  std::uint16_t segment;
  std::size_t bytes;
  bool operator==(const Segmented&) const = default;
};

struct Seen {
  std::vector<Segmented> accepted;  // segmented messages the kernel took
  int refusedAttempts = 0;          // segmented messages refused by the seam
  int refusal = 0;                  // errno the seam refuses them with; 0: the kernel decides
};
Seen seen;

std::optional<std::uint16_t> segmentOf(const msghdr& message) {
  auto& header = const_cast<msghdr&>(message);
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_SEGMENT) continue;
    std::uint16_t size = 0;
    std::memcpy(&size, CMSG_DATA(c), sizeof size);
    return size;
  }
  return std::nullopt;
}

// The kernel's sendmmsg, except that with a refusal set the first segmented
// message fails as a kernel without segmentation fails it; those before it
// go, as sendmmsg reports a partial batch.
int watchedSend(int socket, mmsghdr* messages, unsigned int count, int flags) {
  unsigned int passable = count;
  for (unsigned int i = 0; i < count; ++i) {
    if (seen.refusal != 0 && segmentOf(messages[i].msg_hdr)) {
      passable = i;
      break;
    }
  }
  if (passable == 0) {
    ++seen.refusedAttempts;
    errno = seen.refusal;
    return -1;
  }
  const int sent = ::sendmmsg(socket, messages, passable, flags);
  for (int i = 0; i < sent; ++i) {
    const msghdr& message = messages[i].msg_hdr;
    if (const auto segment = segmentOf(message)) seen.accepted.push_back({*segment, message.msg_iov[0].iov_len});
  }
  return sent;
}

struct Datagram {
  int to;  // which receiver
  std::size_t size;
};

std::vector<std::uint8_t> payload(std::size_t index, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(index * 31 + i);
  return bytes;
}

class UdpBindSegments : public ::testing::Test {
 protected:
  UdpBindSegments() {
    seen = {};
    for (auto& receiver : receivers) {
      receiver.open(udp::v4());
      receiver.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0));
      const timeval wait{10, 0};
      ::setsockopt(receiver.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
  }

  // Queues the datagrams in one handler, lets the flush run, and checks
  // that each receiver got its own, one datagram per read, in order.
  void sendAndExpectArrival(const std::vector<Datagram>& datagrams) {
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
      ASSERT_TRUE(bind.send(receivers[datagrams[i].to].local_endpoint(), payload(i, datagrams[i].size)));
    }
    io.poll();
    io.restart();
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
      std::vector<std::uint8_t> got(65536);
      const ssize_t size = ::recv(receivers[datagrams[i].to].native_handle(), got.data(), got.size(), 0);
      ASSERT_EQ(size, static_cast<ssize_t>(datagrams[i].size)) << "datagram " << i;
      got.resize(static_cast<std::size_t>(size));
      ASSERT_EQ(got, payload(i, datagrams[i].size)) << "datagram " << i;
    }
  }

  asio::io_context io;
  UdpBind bind{io.get_executor(), [](std::span<const std::uint8_t>, const udp::endpoint&) {}, &watchedSend};
  std::array<udp::socket, 2> receivers{udp::socket(io), udp::socket(io)};
};

// Five full datagrams and a short one to the first receiver, three full ones
// after it (a short datagram ends a run), then two to the second receiver and
// a longer one, which cannot join their run, and a lone one back to the first.
const std::vector<Datagram> mixedBatch = {
    {0, 1452}, {0, 1452}, {0, 1452}, {0, 1452}, {0, 1452}, {0, 400}, {0, 1452}, {0, 1452}, {0, 1452},
    {1, 1000}, {1, 1000}, {1, 1200}, {0, 96},
};

TEST_F(UdpBindSegments, RunsLeaveSegmentedAndArriveAsSeparateDatagrams) {
  ASSERT_TRUE(bind.open(0));
  sendAndExpectArrival(mixedBatch);
  const std::vector<Segmented> expected = {{1452, 5 * 1452 + 400}, {1452, 3 * 1452}, {1000, 2000}};
  EXPECT_EQ(seen.accepted, expected);
  bind.close();
}

TEST_F(UdpBindSegments, AFullBatchOfOneSizeLeavesInOneMessage) {
  ASSERT_TRUE(bind.open(0));
  // The queue's limit, as a pacer's burst of full segments fills it.
  sendAndExpectArrival(std::vector<Datagram>(32, {0, 1452}));
  const std::vector<Segmented> expected = {{1452, 32 * 1452}};
  EXPECT_EQ(seen.accepted, expected);
  bind.close();
}

TEST_F(UdpBindSegments, ARefusalSendsTheSameDatagramsSinglyFromThenOn) {
  for (const int refusal : {EIO, EINVAL}) {
    SCOPED_TRACE(refusal);
    seen = {};
    seen.refusal = refusal;
    ASSERT_TRUE(bind.open(0));
    // The refused run follows a lone datagram that has already gone: the
    // batch resumes at the run, not at its start.
    std::vector<Datagram> batch = {{1, 300}};
    batch.insert(batch.end(), mixedBatch.begin(), mixedBatch.end());
    sendAndExpectArrival(batch);
    EXPECT_EQ(seen.refusedAttempts, 1);
    // The next batch is not offered segmented again.
    sendAndExpectArrival(mixedBatch);
    EXPECT_EQ(seen.refusedAttempts, 1);
    EXPECT_TRUE(seen.accepted.empty());
    bind.close();
  }
}

}  // namespace
}  // namespace vorn::wireguard
