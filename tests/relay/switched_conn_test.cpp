// Connections that the relay's forwarder switched to another protocol (an
// origin's 101 answer), in-process over a tunnel without an engine to an
// origin on loopback: a quiet one holds no copy piece, and what marks the
// activity clock is bytes moving, not waiting for them.
#include "http/forward_fixture.hpp"
#include "http/splice.hpp"
#include "manual_time.hpp"
#include "relay/run.hpp"
#include "support/raw_http.hpp"

#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace vorn::relay {
namespace {

using namespace std::chrono_literals;
using http::testing::Origin;
using testing::RawConnection;
using tcp = boost::asio::ip::tcp;
namespace bhttp = boost::beast::http;

const std::string password = "switched-0123456789";

Result<std::shared_ptr<Tunnel>> tunnelWithoutEngine(Config) {
  return std::make_shared<Tunnel>(nullptr, nullptr, nullptr, std::vector<Prefix>{}, std::vector<IpAddress>{});
}

std::unique_ptr<Running> startRelay(const TimeSource& time = steadyTime()) {
  Config config;
  config.Name = "switched";
  config.Password = password;
  auto running = Running::Start(config, tunnelWithoutEngine, time);
  EXPECT_TRUE(running) << running.error().text;
  return running ? std::move(*running) : nullptr;
}

std::string request(unsigned short originPort, const std::string& headers = "") {
  return "GET http://127.0.0.1:" + std::to_string(originPort) + "/ws HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         "Proxy-Authorization: " + testing::basicCredential("vorn", password) + "\r\n" + headers + "\r\n";
}

const std::string upgrade = "Connection: Upgrade\r\nUpgrade: websocket\r\n";

// An origin that answers plain requests with "ok", keeping the connection,
// and a request to switch with 101, after which `switched` has the socket.
Origin::Serve switching(std::function<void(tcp::socket&)> switched) {
  return [switched](tcp::socket& socket) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      bhttp::request<bhttp::string_body> asked;
      bhttp::read(socket, buffer, asked);
      if (asked[bhttp::field::upgrade].empty()) {
        boost::asio::write(socket, boost::asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")));
        continue;
      }
      const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
      boost::asio::write(socket, boost::asio::buffer(answer));
      return switched(socket);
    }
  };
}

void echo(tcp::socket& socket) {
  std::array<char, 65536> piece;
  for (;;) {
    ErrorCode ec;
    std::size_t n = socket.read_some(boost::asio::buffer(piece), ec);
    if (ec) return;
    boost::asio::write(socket, boost::asio::buffer(piece.data(), n));
  }
}

void readUntilEnd(tcp::socket& socket) {
  std::array<char, 256> rest;
  ErrorCode ec;
  while (!ec) socket.read_some(boost::asio::buffer(rest), ec);
}

// A direction lets its piece go just after its write completes, which the
// far end may see first: pieces are counted until they settle.
bool noPieceHeld() {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (http::splicePiecesHeld() != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(SwitchedConn, AQuietConnectionHoldsNoPiece) {
  struct Case {
    const char* name;
    bool pooled;  // the origin connection served a plain request and idled in the pool first
  };
  for (const Case c : {Case{"fresh origin connection", false}, Case{"pooled origin connection", true}}) {
    SCOPED_TRACE(c.name);
    auto relay = startRelay();
    ASSERT_TRUE(relay);
    Origin origin(switching(echo));
    if (c.pooled) {
      RawConnection first(static_cast<int>(relay->Port));
      first.send(request(origin.port()));
      auto plain = first.readResponse();
      ASSERT_TRUE(plain);
      ASSERT_EQ(plain->body, "ok");
    }
    RawConnection client(static_cast<int>(relay->Port));
    client.send(request(origin.port(), upgrade));
    auto switched = client.readResponse();
    ASSERT_TRUE(switched);
    ASSERT_EQ(switched->status, 101);
    EXPECT_TRUE(noPieceHeld()) << "after the switch";

    client.send("ping");
    EXPECT_EQ(client.readExactly(4), "ping");
    EXPECT_TRUE(noPieceHeld()) << "after a message";

    // Several pieces' worth each way, sent while the echo comes back.
    std::string burst(1 << 20, '\0');
    for (std::size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<char>(i * 7 + i / 4096);
    std::thread writer([&] { client.send(burst); });
    const std::string back = client.readExactly(burst.size());
    writer.join();
    EXPECT_TRUE(back == burst) << back.size() << " bytes came back";
    EXPECT_TRUE(noPieceHeld()) << "after a burst";
    EXPECT_EQ(origin.connections(), 1);
  }
}

TEST(SwitchedConn, MovingBytesMarksTheActivityClockAndWaitingDoesNot) {
  for (const bool originSpeaks : {true, false}) {
    SCOPED_TRACE(originSpeaks ? "the origin speaks" : "the client speaks");
    testing::ManualTime time;
    auto relay = startRelay(time);
    ASSERT_TRUE(relay);
    std::promise<void> speak;
    std::promise<std::string> heard;
    Origin origin(switching([&, originSpeaks](tcp::socket& socket) {
      if (originSpeaks) {
        if (speak.get_future().wait_for(10s) != std::future_status::ready) return;
        boost::asio::write(socket, boost::asio::buffer(std::string("news")));
      } else {
        std::array<char, 16> piece;
        std::size_t n = socket.read_some(boost::asio::buffer(piece));
        heard.set_value(std::string(piece.data(), n));
      }
      readUntilEnd(socket);
    }));
    RawConnection client(static_cast<int>(relay->Port));
    client.send(request(origin.port(), upgrade));
    auto switched = client.readResponse();
    ASSERT_TRUE(switched);
    ASSERT_EQ(switched->status, 101);
    ASSERT_TRUE(noPieceHeld()) << "both directions wait";

    time.advance(30s);
    EXPECT_EQ(relay->Proxy->Activity().idle(), 30s) << "waiting for bytes marked the clock";
    if (originSpeaks) {
      speak.set_value();
      EXPECT_EQ(client.readExactly(4), "news");
    } else {
      client.send("hi");
      auto got = heard.get_future();
      ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
      EXPECT_EQ(got.get(), "hi");
    }
    EXPECT_EQ(relay->Proxy->Activity().idle(), 0s);
  }
}

}  // namespace
}  // namespace vorn::relay
