// A small fixed-answer origin and the forwarding proxy in front of it, both
// on 127.0.0.1, for measuring what the proxy adds. Prints
// "origin=<port> proxy=<port>" and serves until killed.
#include "http/io_pool.hpp"
#include "http/listeners.hpp"
#include "http/forwarding_proxy.hpp"
#include "http/server_loop.hpp"
#include "http/transport.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

namespace {

// Content-Length 13 matches the body "hello, world\n" (12 characters plus the newline).
constexpr std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n\r\nhello, world\n";

// Answers every request on one connection with the same fixed reply, whatever was asked. The
// buffer lives across requests, so bytes read past one request stay for the next. The coroutine
// ends on the first read or write error, including the client closing.
asio::awaitable<void> serveOrigin(tcp::socket socket) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    bhttp::request<bhttp::string_body> request;
    vorn::ErrorCode ec;
    co_await bhttp::async_read(socket, buffer, request, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    co_await asio::async_write(socket, asio::buffer(answer), asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
  }
}

asio::awaitable<void> acceptOrigin(tcp::acceptor& acceptor) {
  for (;;) {
    // Each accepted socket gets its own strand, so a connection's handlers never run at the same
    // time, even though several threads run originIo.
    auto socket = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), use_awaitable);
    socket.set_option(tcp::no_delay(true));
    asio::co_spawn(socket.get_executor(), serveOrigin(std::move(socket)), asio::detached);
  }
}

}  // namespace

int main() {
  // hardware_concurrency may return 0, so the count is clamped to between 1 and 4.
  unsigned threads = std::min(4u, std::max(1u, std::thread::hardware_concurrency()));
  asio::io_context originIo;
  // Port 0 lets the kernel pick a free port, which is printed below.
  tcp::acceptor originAcceptor(originIo, {asio::ip::make_address("127.0.0.1"), 0});
  asio::co_spawn(originIo, acceptOrigin(originAcceptor), asio::detached);

  // The proxy runs as the relay runs it: a pool of single-threaded contexts.
  vorn::http::IoPool proxyIo(threads);
  vorn::http::DialFunction dial = [](std::string address) -> asio::awaitable<vorn::Result<vorn::Conn>> {
    auto colon = address.rfind(':');
    auto port = static_cast<unsigned short>(std::stoi(address.substr(colon + 1)));
    tcp::socket socket(co_await asio::this_coro::executor);
    vorn::ErrorCode ec;
    co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                  asio::redirect_error(use_awaitable, ec));
    if (ec) co_return vorn::fail("dial tcp " + address + ": " + ec.message());
    socket.set_option(tcp::no_delay(true));
    co_return vorn::makeTcpConn(std::move(socket));
  };
  auto proxy = std::make_shared<vorn::http::ForwardingProxy>(std::make_shared<vorn::http::Transport>(dial));
  auto server = std::make_shared<vorn::http::ServerLoop>(
      proxyIo.first(), [proxy](vorn::http::Exchange& ex) -> asio::awaitable<void> { co_await proxy->Serve(ex); },
      vorn::http::ServerLoopOptions{});
  auto proxyAcceptor = vorn::http::listenOn(proxyIo.first().get_executor(), {asio::ip::make_address("127.0.0.1"), 0},
                                            {.deferAccept = std::chrono::seconds(30)});
  if (!proxyAcceptor) {
    std::fprintf(stderr, "listen: %s\n", proxyAcceptor.error().text.c_str());
    return 1;
  }
  std::printf("origin=%u proxy=%u\n", originAcceptor.local_endpoint().port(), proxyAcceptor->local_endpoint().port());
  // Flushing matters because stdout may be a pipe; the ports must reach the reader before serving
  // begins.
  std::fflush(stdout);
  // Serve is only handed the acceptor and executors here; connections are served once proxyIo runs
  // below.
  server->Serve(std::move(*proxyAcceptor), proxyIo.executors());

  std::vector<std::thread> pool;
  // The origin's threads and the main thread (running the proxy pool) share no context. Neither
  // run is expected to return while both acceptors are open, so the join is reached only if they
  // stop.
  for (unsigned i = 0; i < threads; ++i) pool.emplace_back([&] { originIo.run(); });
  proxyIo.run();
  for (auto& t : pool) t.join();
}
