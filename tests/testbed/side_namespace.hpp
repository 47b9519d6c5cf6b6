#pragma once
// A namespace of its own for the side under test, joined to the peer's
// namespace by a veth pair, so that a test can take this side's address or
// routes away and give them back without touching the host's interfaces.
//
// Addresses in slot S: 198.18.S.128/29 on the pair (.129 the peer's end,
// .130 this side's, .131 the one it may change to); the peer's outer address
// 198.18.S.2 is reached through a host route via .129, so removing that
// route alone cuts the way too.
#include <memory>
#include <string>

#include "base/error.hpp"
#include "testbed/command.hpp"
#include "testbed/namespace.hpp"

namespace vorn::testbed {

class Peer;

class SideNamespace {
 public:
  static Result<std::unique_ptr<SideNamespace>> create(const Peer& peer);
  // Deletes the namespace; the veth pair goes with it.
  ~SideNamespace() = default;
  SideNamespace(const SideNamespace&) = delete;
  SideNamespace& operator=(const SideNamespace&) = delete;

  const Namespace& netns() const { return *ns_; }
  const std::string& ns() const { return ns_->name(); }
  Output exec(const std::string& shellCommand) const { return ns_->exec(shellCommand); }

  const std::string& link() const { return link_; }
  // This side's address on link(), and the host route to the peer's endpoint.
  Steps addressUp() const;
  Steps addressDown() const;
  Steps routeUp() const;
  Steps routeDown() const;
  // After addressDown(): the other address in its place, with the route back.
  Steps otherAddressUp() const;

 private:
  SideNamespace() = default;

  std::unique_ptr<Namespace> ns_;
  std::string link_;
  std::string address_;   // with its length
  std::string other_;     // the one otherAddressUp() brings
  std::string gateway_;   // the peer's end
  std::string endpoint_;  // the peer's outer address
};

}  // namespace vorn::testbed
