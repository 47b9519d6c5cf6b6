// libFuzzer entry: the HTTP server and the forwarding proxy fed raw bytes
// from both ends. The input is what a client sends; if it holds the line
// "~origin~" (between two newlines), what follows is what every origin the
// proxy dials answers. Each side closes its sending direction once its bytes
// are out, so every exchange ends by itself: no clock is ever waited for.
//
// The handler is the front door's dispatch without the credential check:
// CONNECT dials an origin and copies bytes both ways after the head, any
// other request loses its Proxy-Authorization and goes to the forwarding proxy.
//
// Nothing may crash, throw out of the event loop, or hang (libFuzzer's
// -timeout catches a connection the proxy never ends).
#include "http/splice.hpp"
#include "http/forwarding_proxy.hpp"
#include "http/server_loop.hpp"
#include "http/transport.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace vorn;
using namespace vorn::http;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

constexpr std::string_view separator = "\n~origin~\n";

void require(bool condition) {
  if (!condition) std::abort();
}

// Unix-domain stream sockets stand in for TCP: the same byte streams, with
// no ports to run out of over millions of inputs. Asio's TCP socket runs
// over one as it is; only TCP options fail, and their errors are ignored.
tcp::socket tcpFace(const asio::any_io_executor& executor, int fd) {
  tcp::socket socket(executor);
  socket.assign(tcp::v4(), fd);
  return socket;
}

// Writes `bytes`, closes the sending direction, then reads and drops
// whatever comes until the other side closes.
asio::awaitable<void> talk(asio::posix::stream_descriptor& end, std::string_view bytes, bool* ended) {
  ErrorCode ec;
  co_await asio::async_write(end, asio::buffer(bytes.data(), bytes.size()), asio::redirect_error(use_awaitable, ec));
  ::shutdown(end.native_handle(), SHUT_WR);
  std::array<char, 4096> sink;
  while (!ec) co_await end.async_read_some(asio::buffer(sink), asio::redirect_error(use_awaitable, ec));
  if (ended != nullptr) *ended = true;
}

std::shared_ptr<asio::ssl::context> emptyTrust() {
  // Trusts nothing, so an https origin fails its handshake without the
  // system's CA store being loaded for every input.
  static auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  return context;
}

class Session {
 public:
  Session(std::string_view client, std::string_view origin) : client_(client), origin_(origin) {}
  ~Session() {
    // Connections first, then the listener's context with every coroutine
    // still waiting in it; the origin ends go last.
    if (server_) server_->Release();
  }

  void run() {
    TransportOptions options;
    options.tls = emptyTrust();
    auto transport = std::make_shared<Transport>(
        [this](std::string) -> asio::awaitable<Result<Conn>> { co_return dialOrigin(); }, options);
    auto proxy = std::make_shared<ForwardingProxy>(transport);
    Handler handler = [this, proxy](Exchange& ex) -> asio::awaitable<void> {
      if (ex.request().method() == bhttp::verb::connect) co_return co_await tunnel(ex);
      ex.request().erase(bhttp::field::proxy_authorization);
      co_await proxy->Serve(ex);
    };
    server_ = std::make_shared<ServerLoop>(io_, std::move(handler));

    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An abstract name, unique to this process and input: nothing to clean up.
    static unsigned serial = 0;
    const int length = std::snprintf(address.sun_path + 1, sizeof address.sun_path - 1, "vorn-http-fuzz-%d-%u",
                                     static_cast<int>(::getpid()), ++serial);
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
    require(::bind(listener, reinterpret_cast<sockaddr*>(&address), size) == 0 && ::listen(listener, 4) == 0);
    tcp::acceptor acceptor(io_);
    acceptor.assign(tcp::v4(), listener);
    server_->Serve(std::move(acceptor));

    int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    require(::connect(client, reinterpret_cast<sockaddr*>(&address), size) == 0);
    clientEnd_.emplace(io_, client);
    asio::co_spawn(io_, talk(*clientEnd_, client_, &clientDone_), asio::detached);
    // The proxy ends the client's connection once it has answered all it can.
    while (!clientDone_) require(io_.run_one() != 0);
  }

 private:
  Conn dialOrigin() {
    std::array<int, 2> fds{};
    require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds.data()) == 0);
    auto& end = originEnds_.emplace_back(std::make_unique<asio::posix::stream_descriptor>(io_, fds[1]));
    asio::co_spawn(io_, talk(*end, origin_, nullptr), asio::detached);
    return makeTcpConn(tcpFace(io_.get_executor(), fds[0]));
  }

  asio::awaitable<void> tunnel(Exchange& ex) {
    Conn up = dialOrigin();
    auto client = ex.hijack();
    if (!client) co_return;
    std::string opening = "HTTP/1.1 200 Connection Established\r\n\r\n";
    ErrorCode ec;
    co_await asio::async_write(client->conn, asio::buffer(opening), asio::redirect_error(use_awaitable, ec));
    if (!ec && client->buffer.size() > 0)
      co_await asio::async_write(up, client->buffer.data(), asio::redirect_error(use_awaitable, ec));
    if (!ec) co_await splice(client->conn, up, nullptr, {.ending = SpliceOptions::Ending::Together});
    client->conn.close();
    up.close();
  }

  // Declared first: destroyed last, after everything that waits in it.
  asio::io_context io_;
  std::vector<std::unique_ptr<asio::posix::stream_descriptor>> originEnds_;
  std::optional<asio::posix::stream_descriptor> clientEnd_;
  std::shared_ptr<ServerLoop> server_;
  std::string_view client_;
  std::string_view origin_;
  bool clientDone_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A write to a side that has gone must fail, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto cut = input.find(separator);
  const std::string_view client = input.substr(0, cut);
  const std::string_view origin = cut == std::string_view::npos ? std::string_view{} : input.substr(cut + separator.size());
  Session(client, origin).run();
  return 0;
}
