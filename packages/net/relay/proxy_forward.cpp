// Plain HTTP forwarding: the reverse proxy over a transport whose dial
// function is the split dialler, with no deadline of its own.
#include "http/reverse_proxy.hpp"
#include "relay/proxy.hpp"

namespace vorn::relay {

ForwardFunction makeForwarder(std::shared_ptr<Dialer> dialer) {
  auto dial = [dialer](std::string address) { return dialer->DialContext(noDeadline, "tcp", std::move(address)); };
  auto proxy = std::make_shared<http::ReverseProxy>(std::make_shared<http::Transport>(dial));
  return [proxy](http::Exchange& ex) { return proxy->Serve(ex); };
}

}  // namespace vorn::relay
