// Resolution rules of the split dialler that need no tunnel.
#include "relay/dialer.hpp"
#include "relay/tunnel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

namespace vorn::relay {
namespace {

template <class T>
T run(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.run();
  return f.get();
}

TEST(Dialer, LiteralsBypassTheCacheAndNamesShareOneEntry) {
  auto tunnel = std::make_shared<Tunnel>(nullptr, nullptr, nullptr, std::vector<Prefix>{}, std::vector<IpAddress>{});
  Dialer dialer(tunnel, std::chrono::seconds(30));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  EXPECT_EQ((*run(dialer.resolve(deadline, "[::1]")))->at(0).toString(), "::1");
  EXPECT_EQ((*run(dialer.resolve(deadline, "[10.0.0.5]")))->at(0).toString(), "10.0.0.5");
  auto lower = run(dialer.resolve(deadline, "localhost"));
  auto upper = run(dialer.resolve(deadline, "LocalHost"));
  ASSERT_TRUE(lower && upper);
  EXPECT_EQ(lower->get(), upper->get());  // the same stored list, not a copy
  EXPECT_FALSE(run(dialer.resolve(deadline, "")));
}

TEST(Dialer, PortsByNumberAndServiceName) {
  EXPECT_EQ(*tcpPort("443"), 443);
  EXPECT_EQ(*tcpPort("https"), 443);
  EXPECT_FALSE(tcpPort("65536"));
  EXPECT_FALSE(tcpPort("no-such-service"));
}

}  // namespace
}  // namespace vorn::relay
