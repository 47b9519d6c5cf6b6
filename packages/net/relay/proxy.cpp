#include "relay/proxy.hpp"

#include "base/json_writer.hpp"
#include "http/error_reply.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/write.hpp>

#include <sys/socket.h>

#include <sstream>
#include <thread>

namespace vorn::relay {

namespace bhttp = boost::beast::http;

namespace {

constexpr std::string_view statusPath = "/__vorn-net/status";
constexpr std::string_view stopPath = "/__vorn-net/stop";

// The first value of a header, by name in any letter case.
std::string_view firstValue(const http::Request& request, std::string_view name) {
  auto it = request.find(name);
  return it == request.end() ? std::string_view{} : std::string_view(it->value().data(), it->value().size());
}

// Runs on every way out of a request, an aborted one included.
class EndMarker {
 public:
  explicit EndMarker(std::function<void()> mark) : mark_(std::move(mark)) {}
  ~EndMarker() { mark_(); }
  EndMarker(const EndMarker&) = delete;
  EndMarker& operator=(const EndMarker&) = delete;

 private:
  std::function<void()> mark_;
};

// The request path with percent escapes decoded and without the query;
// nullopt for a malformed escape.
std::optional<std::string> requestPath(std::string_view target) {
  target = target.substr(0, target.find('?'));
  std::string out;
  out.reserve(target.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target[i] != '%') {
      out += target[i];
      continue;
    }
    if (i + 2 >= target.size() || hex(target[i + 1]) < 0 || hex(target[i + 2]) < 0) return std::nullopt;
    out += static_cast<char>(hex(target[i + 1]) * 16 + hex(target[i + 2]));
    i += 2;
  }
  return out;
}

}  // namespace

std::string statusDocument(const Status& status) {
  JsonObjectWriter writer;
  writer.string("name", status.Name).integer("handshake", status.Handshake).integer("pid", status.Pid);
  return writer.finish() + "\n";
}

bool namesScheme(std::string_view target) {
  auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (target.empty() || !isAlpha(target.front())) return false;
  for (char c : target.substr(1)) {
    if (c == ':') return true;
    if (!isAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

Proxy::Proxy(std::shared_ptr<Dialer> dialer, Credential credential, StatusFunction status, StopFunction stop,
             const TimeSource& time)
    : dialer_(std::move(dialer)),
      credential_(credential),
      status_(std::move(status)),
      stop_(std::move(stop)),
      time_(time),
      activity_(std::make_shared<ActivityClock>(time)) {}

std::shared_ptr<Proxy> NewProxy(std::shared_ptr<Dialer> dialer, Credential credential, StatusFunction status,
                                StopFunction stop, const TimeSource& time) {
  std::shared_ptr<Proxy> server(new Proxy(std::move(dialer), credential, std::move(status), std::move(stop), time));
  server->proxy_ = makeForwarder(server->dialer_, server->activity_);
  return server;
}

void Proxy::touch() { activity_->touch(); }

bool Proxy::authorized(const http::Request& request) const {
  const bool proxyOnly = request.method_string() == "CONNECT" || namesScheme(request.target());
  for (std::string_view name : {std::string_view("Proxy-Authorization"), std::string_view("Authorization")}) {
    std::string_view given = firstValue(request, name);
    if (!given.empty() && credential_.matches(given)) return true;
    if (proxyOnly) break;
  }
  return false;
}

asio::awaitable<void> Proxy::ServeHTTP(http::Exchange& ex) {
  http::Request& request = ex.request();
  if (!authorized(request)) {
    auto reply = http::errorReply(bhttp::status::proxy_authentication_required, "vorn-net: proxy authentication required");
    reply.set(bhttp::field::proxy_authenticate, "Basic realm=\"vorn-net\"");
    co_await ex.respond(std::move(reply));
    co_return;
  }
  ex.markAuthenticated();
  // The credential has done its work: erased, its storage is wiped now, not
  // when the request ends, which for a CONNECT is when its tunnel does; and
  // no origin may see it.
  request.erase(bhttp::field::proxy_authorization);
  touch();
  EndMarker end([this] { touch(); });
  if (request.method_string() == "CONNECT") {
    co_await serveConnect(ex);
  } else if (namesScheme(request.target())) {
    co_await proxy_(ex);
  } else {
    co_await control(ex);
  }
}

asio::awaitable<void> Proxy::answerStop(http::Exchange& ex) {
  http::Response reply{bhttp::status::no_content, ex.request().version() == 10 ? 10u : 11u};
  reply.keep_alive(false);  // the relay is going away
  reply.prepare_payload();
  std::ostringstream serialized;
  serialized << reply;
  const std::string answer = std::move(serialized).str();
  // Handed to the socket as far as it takes at once; the stop begins then,
  // so a client that reads nothing cannot hold it back.
  const ssize_t sent =
      ::send(ex.stream().socket().native_handle(), answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  const std::size_t handed = sent > 0 ? static_cast<std::size_t>(sent) : 0;
  ex.markResponded(false);
  // The close waits for requests in progress, this one among them, so it
  // runs on a thread of its own.
  std::thread(stop_).detach();
  if (handed < answer.size()) {
    ErrorCode ignored;
    co_await asio::async_write(ex.stream(), asio::buffer(answer.data() + handed, answer.size() - handed),
                               asio::redirect_error(asio::use_awaitable, ignored));
  }
}

asio::awaitable<void> Proxy::control(http::Exchange& ex) {
  const http::Request& request = ex.request();
  auto path = requestPath(request.target());
  if (path && *path == statusPath && request.method_string() == "GET") {
    http::Response reply{bhttp::status::ok, 11};
    reply.set(bhttp::field::content_type, "application/json");
    reply.body() = statusDocument(co_await status_());
    co_await ex.respond(std::move(reply));
    co_return;
  }
  if (path && *path == stopPath && request.method_string() == "POST") {
    co_await answerStop(ex);
    co_return;
  }
  co_await ex.respond(http::errorReply(bhttp::status::not_found, "404 page not found"));
}

}  // namespace vorn::relay
