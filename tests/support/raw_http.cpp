/*
 * Implements a blocking loopback client on a raw socket. All reads go through fill, which polls
 * until a deadline and appends one recv to pending_; readExactly, readToEnd and readResponse then
 * take their result from the front of that buffer, so bytes received beyond one call's result stay
 * for the next call.
 */
#include "support/raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace vorn::testing {

RawConnection::RawConnection(int port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On failure fd_ becomes -1, which connected() reports as false.
  if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) close(fd_);
}

void RawConnection::send(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    // An error or a zero-byte send ends the loop with the rest unsent.
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void RawConnection::shutdownSend() { shutdown(fd_, SHUT_WR); }

bool RawConnection::fill(std::chrono::steady_clock::time_point deadline) {
  // Truncated to whole milliseconds, so a deadline less than 1 ms away already counts as passed.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  // Zero from poll is a timeout and negative an error; both end the caller's read loop.
  if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buf[65536];
  ssize_t n = recv(fd_, buf, sizeof buf, 0);
  // Zero means the peer closed; callers stop on false either way.
  if (n <= 0) return false;
  pending_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::string RawConnection::readExactly(std::size_t count, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pending_.size() < count && fill(deadline)) {
  }
  // After a timeout or close this is shorter than count; bytes beyond count remain in pending_.
  std::string out = pending_.substr(0, std::min(count, pending_.size()));
  pending_.erase(0, out.size());
  return out;
}

std::string RawConnection::readToEnd(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fill(deadline)) {
  }
  return std::exchange(pending_, {});
}

bool RawConnection::closedByPeer(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char c;
  // MSG_PEEK leaves a waiting byte unread, so pending data yields false without being consumed;
  // only end-of-stream or an error yields true.
  return recv(fd_, &c, 1, MSG_PEEK) <= 0;
}

std::string RawConnection::Response::header(const std::string& lowercaseName) const {
  auto it = headers.find(lowercaseName);
  return it == headers.end() ? std::string() : it->second;
}

std::optional<RawConnection::Response> RawConnection::readResponse(std::chrono::milliseconds timeout, bool toHead) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
    if (!fill(deadline)) return std::nullopt;
  Response r;
  r.head = pending_.substr(0, end + 4);
  pending_.erase(0, end + 4);
  // Twelve characters is the shortest head that holds a three-digit status after "HTTP/1.1 ".
  if (r.head.size() < 12) return std::nullopt;
  // In "HTTP/1.1 404 Not Found" the characters 9 to 11 are "404".
  r.status = std::stoi(r.head.substr(9, 3));
  std::size_t pos = r.head.find("\r\n") + 2;
  // Starts after the status line and stops before the final "\r\n", which is the empty line ending
  // the head.
  while (pos < r.head.size() - 2) {
    std::size_t eol = r.head.find("\r\n", pos);
    std::string line = r.head.substr(pos, eol - pos);
    pos = eol + 2;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    // Only leading spaces are trimmed: "Content-Length:  5" gives name "content-length" and value
    // "5".
    value.erase(0, value.find_first_not_of(' '));
    r.headers.emplace(name, value);
  }
  // With toHead or without a Content-Length the length is zero and the body stays empty.
  std::size_t length = !toHead && r.headers.count("content-length") ? std::stoul(r.header("content-length")) : 0;
  // The body read gets a fresh full timeout rather than what remains of the head's.
  r.body = readExactly(length, timeout);
  return r;
}

// Standard base64 of "user:password" with '=' padding; "a" and "b" join as "a:b", whose three
// bytes 0x61 0x3A 0x62 split into 6-bit groups 24, 19, 41, 34, giving "YTpi".
std::string basicCredential(const std::string& user, const std::string& password) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string in = user + ":" + password, out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    // A group with only one input byte gets "==", with two bytes one "=".
    out += i + 1 < in.size() ? alphabet[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? alphabet[v & 63] : '=';
  }
  return "Basic " + out;
}

}  // namespace vorn::testing
