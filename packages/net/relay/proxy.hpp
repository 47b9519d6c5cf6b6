#pragma once
// The proxy's one request handler: the front door (credential and activity
// clock), CONNECT tunnelling, dispatch to forwarding, and the control
// endpoints.
#include "http/exchange.hpp"
#include "relay/credential.hpp"
#include "relay/dialer.hpp"
#include "relay/idle.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vorn::http {
class ForwardingProxy;
}

namespace vorn::relay {

struct Status {
  std::string Name;
  std::int64_t Handshake = 0;
  std::int64_t Pid = 0;
};

// The status document: {"name":…,"handshake":…,"pid":…} and a newline.
std::string statusDocument(const Status& status);

// Answers on the caller's executor without holding its thread while the
// tunnel's thread is asked.
using StatusFunction = std::function<boost::asio::awaitable<Status>()>;
using StopFunction = std::function<void()>;
// Forwards an absolute-URI request and answers the client.
using ForwardFunction = std::function<boost::asio::awaitable<void>(http::Exchange&)>;

class Proxy {
 public:
  boost::asio::awaitable<void> ServeHTTP(http::Exchange& ex);
  const ActivityClock& Activity() const { return *activity_; }

 private:
  friend std::shared_ptr<Proxy> NewProxy(std::shared_ptr<Dialer>, Credential, StatusFunction, StopFunction,
                                         const TimeSource&);
  Proxy(std::shared_ptr<Dialer> dialer, Credential credential, StatusFunction status, StopFunction stop,
        const TimeSource& time);

  bool authorized(const http::Request& request) const;
  void touch();
  boost::asio::awaitable<void> serveConnect(http::Exchange& ex);
  boost::asio::awaitable<void> control(http::Exchange& ex);
  boost::asio::awaitable<void> answerStop(http::Exchange& ex);

  std::shared_ptr<Dialer> dialer_;
  Credential credential_;
  StatusFunction status_;
  StopFunction stop_;
  ForwardFunction proxy_;
  const TimeSource& time_;
  std::shared_ptr<ActivityClock> activity_;
};

// The activity clock and the CONNECT dial limit count on `time`.
std::shared_ptr<Proxy> NewProxy(std::shared_ptr<Dialer> dialer, Credential credential, StatusFunction status,
                                StopFunction stop, const TimeSource& time = steadyTime());

// The forwarding proxy over the split dialler; every read and write on an
// origin connection marks the activity clock.
ForwardFunction makeForwarder(std::shared_ptr<Dialer> dialer, std::shared_ptr<ActivityClock> activity);

// True when a request target starts with a URI scheme ("http:", "https:"…).
bool namesScheme(std::string_view target);

}  // namespace vorn::relay
