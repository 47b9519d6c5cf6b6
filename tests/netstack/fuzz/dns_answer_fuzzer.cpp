// libFuzzer entry: DNS answers as the tunnel's resolver receives them, over
// UDP (the datagram as it arrives) and over TCP (the server's bytes, length
// prefix included, read in pieces of a chosen size). The first input byte
// picks the record type asked for, the transport, the read size, and whether
// the answer's id is set to the query's (so that most inputs get past the id
// check into c-ares) or kept as it came.
//
// Nothing may crash or read out of bounds, and what is accepted must hold
// together: addresses of the asked family only, none from a truncated or
// failed answer, and over TCP exactly the framed message, read as UDP would.
#include "netstack/dns_scripted_stream.hpp"
#include "netstack/dns.hpp"
#include "netstack/dns_message.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <exception>
#include <optional>

namespace {

using namespace vorn;
using namespace vorn::netstack;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t queryId = 0x5a17;

void require(bool condition) {
  if (!condition) std::abort();
}

void check(const Result<DnsReply>& reply, RecordType type) {
  if (!reply) {
    require(!reply.error().text.empty());
    return;
  }
  if (reply->truncated || reply->rcode != DnsReply::noError) require(reply->addresses.empty());
  for (const IpAddress& address : reply->addresses) require(address.isV4() == (type == RecordType::a));
}

// The stream exchange against a server that sends `stream` and closes.
std::optional<Result<Bytes>> overStream(const Bytes& query, const Bytes& stream, std::size_t maxRead,
                                        Bytes& written) {
  // One loop for the process: making one per input costs more than the input.
  static asio::io_context io;
  io.restart();
  auto script = std::make_shared<testing::StreamScript>();
  script->maxRead = maxRead;
  script->supply(stream);
  script->end();
  std::optional<Result<Bytes>> result;
  asio::co_spawn(io, exchangeOverStream(testing::scriptedConn(io.get_executor(), script), query, noDeadline),
                 [&](std::exception_ptr error, Result<Bytes> answer) {
                   if (error) std::abort();
                   result = std::move(answer);
                 });
  io.run();
  written = script->written;
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const RecordType type = (flags & 1) != 0 ? RecordType::aaaa : RecordType::a;
  const bool tcp = (flags & 2) != 0;
  const bool keepId = (flags & 4) != 0;
  // Tiny reads split the length prefix and the message anywhere; large
  // ones take a reply whole. Few are tiny: each read is a turn of the loop.
  static constexpr std::array<std::size_t, 16> readSizes{1, 2, 3, 5, 7, 12, 64, 100, 256, 512, 1000, 2048, 4096,
                                                         8192, 65536, 65536};
  const std::size_t maxRead = readSizes[flags >> 4];
  Bytes answer(data + 1, data + size);
  const auto query = buildQuery("host.example.", type, queryId);
  require(query.has_value());

  // Where the id sits: after the length prefix over TCP.
  const std::size_t idAt = tcp ? 2 : 0;
  if (!keepId && answer.size() >= idAt + 2) {
    answer[idAt] = queryId >> 8;
    answer[idAt + 1] = queryId & 0xff;
  }
  if (!tcp) {
    check(parseReply(answer, type, queryId), type);
    return 0;
  }

  Bytes written;
  const auto message = overStream(*query, answer, maxRead, written);
  require(message.has_value());
  require(written == testing::framed(*query));
  if (!*message) return 0;
  const std::size_t length = answer.size() < 2 ? 0 : std::size_t{answer[0]} << 8 | answer[1];
  require(answer.size() >= 2 + length && (*message)->size() == length &&
          std::equal((*message)->begin(), (*message)->end(), answer.begin() + 2));
  check(parseReply(**message, type, queryId), type);
  return 0;
}
