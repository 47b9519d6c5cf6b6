// DNS over a stream, as lookups fall back to TCP: the framing both ways, the
// deadline, and a reply that completes in the same turn as the deadline.
#include "dns_scripted_stream.hpp"
#include "netstack/dns.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <exception>
#include <thread>

namespace vorn::netstack {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

const Bytes query{0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'x', 0, 0, 1, 0, 1};
const Bytes reply{0x12, 0x34, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'x', 0, 0, 1, 0, 1};

// One exchange on a loop the test drives by hand.
struct Exchange {
  explicit Exchange(Deadline deadline) {
    asio::co_spawn(io, exchangeOverStream(testing::scriptedConn(io.get_executor(), script), query, deadline),
                   [this](std::exception_ptr error, Result<Bytes> answer) {
                     if (error) std::rethrow_exception(error);
                     result = std::move(answer);
                   });
  }

  asio::io_context io;
  std::shared_ptr<testing::StreamScript> script = std::make_shared<testing::StreamScript>();
  std::optional<Result<Bytes>> result;
};

TEST(DnsOverStream, FramesTheQueryAndReadsTheReplyHoweverItIsSplit) {
  for (const std::size_t maxRead : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
    SCOPED_TRACE(maxRead);
    Exchange exchange(noDeadline);
    exchange.script->maxRead = maxRead;
    exchange.script->supply(testing::framed(reply));
    exchange.io.run();
    ASSERT_TRUE(exchange.result);
    ASSERT_TRUE(*exchange.result) << exchange.result->error().text;
    EXPECT_EQ(**exchange.result, reply);
    EXPECT_EQ(exchange.script->written, testing::framed(query));
    EXPECT_EQ(exchange.script->closes, 1);
  }
}

TEST(DnsOverStream, AServerThatStopsShortFailsTheExchange) {
  const Bytes whole = testing::framed(reply);
  struct Case {
    const char* what;
    Deadline deadline;
    Bytes sent;
    bool ends;
    std::string error;
  };
  const Case cases[] = {
      {"silent until the deadline", std::chrono::steady_clock::now() + 20ms, {}, false, "no answer"},
      {"half a reply until the deadline", std::chrono::steady_clock::now() + 20ms, Bytes(whole.begin(), whole.begin() + 5),
       false, "no answer"},
      {"closes inside the length", noDeadline, Bytes{0}, true, "End of file"},
      {"closes inside the message", noDeadline, Bytes(whole.begin(), whole.end() - 1), true, "End of file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Exchange exchange(c.deadline);
    exchange.script->supply(c.sent);
    if (c.ends) exchange.script->end();
    exchange.io.run();
    ASSERT_TRUE(exchange.result);
    ASSERT_FALSE(*exchange.result);
    EXPECT_EQ(exchange.result->error().text, c.error);
    EXPECT_GE(exchange.script->closes, 1);
  }
}

// The deadline passes while the caller's loop is busy, and the reply's last
// bytes are waiting too: the read completes first and ends the exchange, then
// the deadline's handler runs. It must not touch the finished exchange.
TEST(DnsOverStream, AReplyDoneInTheTurnTheDeadlinePassesEndsTheExchangeOnce) {
  const Deadline deadline = std::chrono::steady_clock::now() + 50ms;
  Exchange exchange(deadline);
  const Bytes whole = testing::framed(reply);
  exchange.script->supply(std::span(whole).first(2));
  exchange.io.poll();
  ASSERT_TRUE(exchange.script->readWaiting());
  ASSERT_FALSE(exchange.result);

  std::this_thread::sleep_until(deadline);
  exchange.script->supply(std::span(whole).subspan(2));
  exchange.io.run();
  ASSERT_TRUE(exchange.result);
  ASSERT_TRUE(*exchange.result) << exchange.result->error().text;
  EXPECT_EQ(**exchange.result, reply);
  EXPECT_EQ(exchange.script->closes, 1);
}

}  // namespace
}  // namespace vorn::netstack
