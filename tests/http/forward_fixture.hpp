#pragma once
// A forwarding proxy served in-process on loopback, origin servers on
// loopback, and a blocking client for the tests.
#include "http/forwarding_proxy.hpp"
#include "http/server_loop.hpp"
#include "http/transport.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorn::http::testing {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// Texts the test dialler answers for host names it refuses.
inline constexpr const char* noAddressHost = "noaddress.test";
inline constexpr const char* noAddressText = "宛先の IP がありません";

// The proxy: an http::ServerLoop whose handler deletes Proxy-Authorization (as
// the front door does) and calls ForwardingProxy::Serve. Its dial function
// sends every host name to 127.0.0.1 and records what it was asked for.
class ProxyUnderTest {
 public:
  explicit ProxyUnderTest(TransportOptions options = {});
  ~ProxyUnderTest();

  unsigned short port() const { return port_; }
  std::vector<std::string> dialled();

 private:
  asio::io_context io_;
  std::shared_ptr<Transport> transport_;
  std::shared_ptr<ForwardingProxy> proxy_;
  std::shared_ptr<ServerLoop> server_;
  std::vector<std::thread> threads_;
  unsigned short port_ = 0;
  std::mutex mu_;
  std::vector<std::string> dialled_;
};

// An origin on 127.0.0.1 that runs `serve` on its own thread for every
// connection it accepts. `serve` closes a socket only with closeConnection or
// resetConnection; whatever is left open is closed when it returns.
class Origin {
 public:
  using Serve = std::function<void(tcp::socket&)>;
  explicit Origin(Serve serve);
  ~Origin();

  unsigned short port() const { return port_; }
  int connections() const { return connections_.load(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  Serve serve_;
  unsigned short port_;
  std::atomic<int> connections_{0};
  std::thread acceptThread_;
  std::mutex mu_;  // guards the fields below
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  // Descriptors of the accepted sockets: the stop shuts down those still
  // open without touching a socket object a worker thread owns.
  std::vector<int> accepted_;
};

// An origin's serve function: reads one request, sends `bytes` as they are,
// closes its sending side and waits for the proxy to close.
Origin::Serve answerRaw(std::string bytes);

// An origin that answers each request on a connection with `answer`, keeping
// the connection alive, and records the request heads it saw.
class SimpleOrigin {
 public:
  using Answer = std::function<bhttp::response<bhttp::string_body>(const bhttp::request<bhttp::string_body>&)>;
  explicit SimpleOrigin(Answer answer);

  unsigned short port() const { return origin_.port(); }
  int connections() const { return origin_.connections(); }
  std::vector<bhttp::request<bhttp::string_body>> seen();

 private:
  std::mutex mu_;
  std::vector<bhttp::request<bhttp::string_body>> seen_;
  Answer answer_;
  Origin origin_;
};

// A blocking client connection to the proxy.
class Client {
 public:
  explicit Client(unsigned short port);
  void send(const std::string& bytes);
  bhttp::response<bhttp::string_body> read();
  // Reads until the connection ends; returns what arrived.
  std::string readToEnd();
  tcp::socket& socket() { return socket_; }
  boost::beast::flat_buffer& buffer() { return buffer_; }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// One request through a new client connection.
bhttp::response<bhttp::string_body> fetch(unsigned short proxyPort, const std::string& request);

// Closes an origin's socket.
void closeConnection(tcp::socket& socket);
// Closes an origin's socket so that the peer sees a reset.
void resetConnection(tcp::socket& socket);

}  // namespace vorn::http::testing
