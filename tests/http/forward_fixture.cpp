/*
 * Provides the loopback fixtures for the proxy tests. ProxyUnderTest runs a ServerLoop with a
 * ForwardingProxy handler on four threads over one io_context, and its dial function connects
 * every address to 127.0.0.1. Origin accepts on its own blocking thread and gives each connection
 * a worker thread; SimpleOrigin and answerRaw supply what those workers run. Origin and the free
 * closeConnection and resetConnection share the file-wide openFds set under openMu, so a stopping
 * origin shuts down only descriptors still registered as open.
 */
#include "forward_fixture.hpp"

#include "base/conn.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <chrono>
#include <mutex>
#include <set>

namespace vorn::http::testing {

ProxyUnderTest::ProxyUnderTest(TransportOptions options) {
  // The address is recorded before it is parsed, so dialled() lists addresses that then fail. The
  // port is the text after the last colon: "origin.test:8080" gives host "origin.test" and port
  // 8080.
  DialFunction dial = [this](std::string address) -> asio::awaitable<Result<Conn>> {
    {
      std::lock_guard lock(mu_);
      dialled_.push_back(address);
    }
    auto colon = address.rfind(':');
    std::string host = address.substr(0, colon);
    auto port = static_cast<unsigned short>(std::stoi(address.substr(colon + 1)));
    // The refused host fails before any socket exists, with noAddressText as the error text.
    if (host == noAddressHost) co_return fail(noAddressText);
    // Every name is this machine: tests reach nothing but loopback.
    tcp::socket socket(co_await asio::this_coro::executor);
    ErrorCode ec;
    co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                  asio::redirect_error(asio::use_awaitable, ec));
    // A failed connect becomes a failed Result naming the address and the system's message, not an
    // exception.
    if (ec) co_return fail("dial tcp " + address + ": " + ec.message());
    co_return makeTcpConn(std::move(socket));
  };
  transport_ = std::make_shared<Transport>(std::move(dial), std::move(options));
  proxy_ = std::make_shared<ForwardingProxy>(transport_);
  // The lambda holds its own shared_ptr to the proxy, so a handler still running on a connection
  // keeps the proxy alive.
  Handler handler = [proxy = proxy_](Exchange& ex) -> asio::awaitable<void> {
    ex.request().erase(bhttp::field::proxy_authorization);
    co_await proxy->Serve(ex);
  };
  server_ = std::make_shared<ServerLoop>(io_, std::move(handler));
  // The accept loop and the shutdown's close of the listener run on the
  // listener's executor; with four threads on io_ that must be a strand.
  tcp::acceptor acceptor(asio::make_strand(io_), {asio::ip::make_address("127.0.0.1"), 0});
  // Binding to port 0 lets the system pick a free port. port_ is read before any thread starts, so
  // port() is valid once the constructor returns.
  port_ = acceptor.local_endpoint().port();
  server_->Serve(std::move(acceptor));
  for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
}

ProxyUnderTest::~ProxyUnderTest() {
  // Shutdown gets two seconds for open connections. io_.stop then makes run() return on every
  // thread, so the joins finish even if handlers are still waiting.
  server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  io_.stop();
  for (auto& t : threads_) t.join();
}

// Returns a copy under the lock because the dial function appends from io_ threads while a test
// reads.
std::vector<std::string> ProxyUnderTest::dialled() {
  std::lock_guard lock(mu_);
  return dialled_;
}

namespace {

// The descriptors of accepted origin sockets still open. Every close of one
// (closeConnection, resetConnection, the end of a worker) and every stop of
// an origin goes through this lock, so a stop never shuts down a descriptor
// another thread has closed and the system may have handed out again.
std::mutex openMu;
// Descriptor numbers of accepted origin sockets that no close has yet removed.
std::set<int> openFds;

}  // namespace

// port_ is initialised from acceptor_, which is declared earlier in the class and so is already
// bound.
Origin::Origin(Serve serve)
    : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
      serve_(std::move(serve)),
      port_(acceptor_.local_endpoint().port()) {
  // io_ is never run; accept blocks this thread, and each connection gets a worker thread of its
  // own.
  acceptThread_ = std::thread([this] {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(io_);
      ErrorCode ec;
      acceptor_.accept(*socket, ec);
      // A failed accept ends the loop, which is how the destructor's shutdown of the listener
      // stops this thread.
      if (ec || !acceptor_.is_open()) return;
      std::lock_guard lock(mu_);
      // A connection accepted after the stop began is neither counted nor served; its socket
      // closes when the shared_ptr goes out of scope.
      if (stopping_) return;
      ++connections_;
      {
        // Registered before the worker starts, so the worker's closeConnection always finds the
        // descriptor.
        std::lock_guard open(openMu);
        openFds.insert(socket->native_handle());
      }
      accepted_.push_back(socket->native_handle());
      // The worker holds the shared_ptr, so the socket lives as long as the thread. Whatever
      // serve_ throws, the socket is still closed through closeConnection, keeping openFds
      // accurate.
      workers_.emplace_back([this, socket] {
        try {
          serve_(*socket);
        } catch (const std::exception&) {
          // A test's origin gives up on a connection that went wrong; the
          // test sees that at the client.
        }
        closeConnection(*socket);
      });
    }
  });
}

// Holding mu_ and then openMu, the same order the accept thread takes them, stops new connections
// from being recorded and stops workers from closing descriptors during the loop. Shutdown wakes
// workers blocked in reads without releasing any descriptor number.
Origin::~Origin() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    std::lock_guard open(openMu);
    for (int fd : accepted_)
      if (openFds.contains(fd)) ::shutdown(fd, SHUT_RDWR);
  }
  // Wakes the blocking accept.
  ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  // The accept thread is joined first, so workers_ can no longer grow while it is iterated.
  acceptThread_.join();
  for (auto& w : workers_) w.join();
}

// The throwing bhttp::read lets a malformed request escape to the worker's catch. Draining until
// an error leaves the proxy to end the connection.
Origin::Serve answerRaw(std::string bytes) {
  return [bytes](tcp::socket& socket) {
    boost::beast::flat_buffer buffer;
    bhttp::request<bhttp::string_body> request;
    bhttp::read(socket, buffer, request);
    asio::write(socket, asio::buffer(bytes));
    socket.shutdown(tcp::socket::shutdown_send);
    std::array<char, 256> rest;
    ErrorCode ec;
    while (!ec) socket.read_some(asio::buffer(rest), ec);
  };
}

// answer_ is declared before origin_, so it exists before origin_'s accept thread can run this
// lambda.
SimpleOrigin::SimpleOrigin(Answer answer)
    : answer_(std::move(answer)), origin_([this](tcp::socket& socket) {
        boost::beast::flat_buffer buffer;
        // One buffer serves the whole connection, so bytes of a pipelined request read along with
        // the previous one are kept.
        for (;;) {
          bhttp::request<bhttp::string_body> request;
          ErrorCode ec;
          bhttp::read(socket, buffer, request, ec);
          if (ec) return;
          {
            std::lock_guard lock(mu_);
            seen_.push_back(request);
          }
          auto response = answer_(request);
          // prepare_payload sets the framing from the body, so an Answer need not set
          // Content-Length itself.
          response.prepare_payload();
          bhttp::write(socket, response, ec);
          // A response that is not keep-alive ends the loop; the worker then closes the socket.
          if (ec || !response.keep_alive()) return;
        }
      }) {}

std::vector<bhttp::request<bhttp::string_body>> SimpleOrigin::seen() {
  std::lock_guard lock(mu_);
  return seen_;
}

Client::Client(unsigned short port) : socket_(io_) { socket_.connect({asio::ip::make_address("127.0.0.1"), port}); }

void Client::send(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }

bhttp::response<bhttp::string_body> Client::read() {
  bhttp::response_parser<bhttp::string_body> parser;
  // Removes beast's default body limit so large test responses parse whole.
  parser.body_limit(boost::none);
  bhttp::read(socket_, buffer_, parser);
  return parser.release();
}

std::string Client::readToEnd() {
  // Starts with bytes already buffered past the last parsed response, then appends every read,
  // including the bytes that come back with the final error, such as end of file.
  std::string all(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  buffer_.consume(buffer_.size());
  std::array<char, 65536> piece;
  for (;;) {
    ErrorCode ec;
    std::size_t n = socket_.read_some(asio::buffer(piece), ec);
    all.append(piece.data(), n);
    if (ec) return all;
  }
}

bhttp::response<bhttp::string_body> fetch(unsigned short proxyPort, const std::string& request) {
  Client client(proxyPort);
  client.send(request);
  return client.read();
}

void closeConnection(tcp::socket& socket) {
  // is_open is checked under openMu, so a second close of the same socket does nothing. An
  // origin's stop cannot shut down this descriptor between its erase and its close.
  std::lock_guard open(openMu);
  if (!socket.is_open()) return;
  openFds.erase(socket.native_handle());
  ErrorCode ignored;
  socket.close(ignored);
}

void resetConnection(tcp::socket& socket) {
  // Linger on with a zero timeout makes close send a reset instead of an orderly end.
  socket.set_option(asio::socket_base::linger(true, 0));
  closeConnection(socket);
}

}  // namespace vorn::http::testing
