#pragma once
// A deliberately plain HTTP client over POSIX sockets, so tests see exactly
// the bytes the proxy sends.
#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace vorn::testing {

class RawConnection {
 public:
  explicit RawConnection(int port);  // 127.0.0.1
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  void send(const std::string& bytes);
  void shutdownSend();
  // Reads until `count` bytes arrived, the peer closed, or the timeout.
  std::string readExactly(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads everything until the peer closes (or the timeout).
  std::string readToEnd(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the peer has closed the connection (read gives 0 or an error).
  bool closedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  struct Response {
    int status = 0;
    std::string head;  // status line and headers, up to the empty line
    std::multimap<std::string, std::string> headers;  // names lowercased
    std::string body;
    std::string header(const std::string& lowercaseName) const;
  };
  // Reads one response whose body is delimited by Content-Length (or absent);
  // the answer to a HEAD request has no body whatever its length says.
  std::optional<Response> readResponse(std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                       bool toHead = false);

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string pending_;
};

std::string basicCredential(const std::string& user, const std::string& password);

}  // namespace vorn::testing
