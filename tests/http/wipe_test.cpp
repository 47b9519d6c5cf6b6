// No copy of a client's credential is left behind by the server: its read
// buffer and request fields are wiped when freed, and the head's bytes are
// wiped as soon as they are parsed.
//
// This binary replaces the global allocation functions so that it can look
// into every block a watched thread frees, just before it goes back to the heap.
#include "http/server_loop.hpp"
#include "http/wiping_allocator.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>

namespace {

thread_local bool watched = false;
std::atomic<int> freedHoldingSecret{0};
char secret[48] = {};

void inspect(void* p) {
  if (!watched || p == nullptr) return;
  const std::size_t size = malloc_usable_size(p);
  const std::size_t n = std::strlen(secret);
  if (memmem(p, size, secret, n) != nullptr) ++freedHoldingSecret;
}

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  inspect(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  inspect(p);
  std::free(p);
}

namespace vorn::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

// A fresh secret per test, so that no earlier test's copies count.
std::string newSecret(const char* tag) {
  static int serial = 0;
  std::snprintf(secret, sizeof secret, "c2VjcmV0%s%d%d", tag, ++serial, std::rand());
  freedHoldingSecret = 0;
  return secret;
}

TEST(WipingAllocator, FreedBlocksHoldNothingOfWhatTheyHeld) {
  const std::string s = newSecret("alloc");
  watched = true;
  WipingAllocator<char> wiping;
  char* p = wiping.allocate(s.size());
  std::memcpy(p, s.data(), s.size());
  wiping.deallocate(p, s.size());
  EXPECT_EQ(freedHoldingSecret, 0);

  // The check itself sees a block freed as it was.
  std::allocator<char> plain;
  p = plain.allocate(s.size());
  std::memcpy(p, s.data(), s.size());
  plain.deallocate(p, s.size());
  watched = false;
  EXPECT_EQ(freedHoldingSecret, 1);
}

TEST(ServerWipe, NoFreedBlockOfTheServerHoldsTheCredential) {
  const std::string credential = "Basic " + newSecret("server");
  asio::io_context io;
  bool consumedHeadLeftInBuffer = false;
  Handler handler = [&](Exchange& ex) -> asio::awaitable<void> {
    // The whole buffer, when the head was all it held: nothing of it is left.
    auto& buffer = ex.buffer();
    if (buffer.size() == 0) {
      auto whole = buffer.prepare(buffer.capacity());
      if (memmem(whole.data(), whole.size(), secret, std::strlen(secret)) != nullptr) consumedHeadLeftInBuffer = true;
    }
    // As the front door does; the other requests keep the field, so that
    // its release with the request is checked too.
    if (ex.request().target().starts_with("http:")) ex.request().erase(bhttp::field::proxy_authorization);
    Response r{bhttp::status::ok, 11};
    r.body() = "ok";
    co_await ex.respond(std::move(r));
  };
  auto server = std::make_shared<ServerLoop>(io, handler);
  tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  const auto port = acceptor.local_endpoint().port();
  server->Serve(std::move(acceptor));
  std::thread thread([&] {
    watched = true;
    io.run();
    watched = false;
  });

  {
    asio::io_context clientIo;
    tcp::socket client(clientIo);
    client.connect({asio::ip::address_v4::loopback(), port});
    auto head = [&](const std::string& target, std::size_t padding) {
      return "GET " + target + " HTTP/1.1\r\nHost: x\r\nProxy-Authorization: " + credential + "\r\nX-Pad: " +
             std::string(padding, 'p') + "\r\n\r\n";
    };
    std::string got;
    auto answers = [&](int count) {
      for (int i = 0; i < count; ++i) {
        auto end = asio::read_until(client, asio::dynamic_buffer(got), "\r\n\r\nok");
        got.erase(0, end + 2);
      }
    };
    // One alone, one split so that the buffer grows in the middle of it,
    // then two in one write.
    asio::write(client, asio::buffer(head("http://origin.test/", 10)));
    answers(1);
    const std::string split = head("/status", 9000);
    asio::write(client, asio::buffer(split.substr(0, 3000)));
    std::this_thread::yield();
    asio::write(client, asio::buffer(split.substr(3000)));
    answers(1);
    asio::write(client, asio::buffer(head("http://origin.test/a", 10) + head("/b", 10)));
    answers(2);
  }
  server->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  io.stop();
  thread.join();
  server.reset();

  EXPECT_FALSE(consumedHeadLeftInBuffer);
  EXPECT_EQ(freedHoldingSecret, 0);
}

}  // namespace
}  // namespace vorn::http
