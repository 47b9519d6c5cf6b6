#pragma once
// Servers the suites run inside a namespace (usually the peer's): each returns
// once the server listens, and ends with its Process handle.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "testbed/namespace.hpp"
#include "testbed/process.hpp"

namespace vorn::testbed {

// The Python the servers run on, for tests' own scripts too: Debian's
// /usr/bin/python3 when present (version managers' shims on developers'
// machines cost a second per start), else python3 from PATH.
const std::string& python();

// TCP echo on every address of the namespace (IPv4 and IPv6): sends back what
// it reads and half-closes after the client does.
Result<std::unique_ptr<Process>> spawnTcpEcho(const Namespace& ns, std::uint16_t port);

// python3's http.server on every address, serving the files of `directory`.
Result<std::unique_ptr<Process>> spawnHttpServer(const Namespace& ns, std::uint16_t port, const std::string& directory);

struct DnsRecord {
  std::string name;
  std::string address;  // IPv4 or IPv6: an A or AAAA answer
};
// dnsmasq answering on port 53 of the given addresses with these records only
// (several records of one name give several answers); UDP and TCP.
Result<std::unique_ptr<Process>> spawnDnsmasq(const Namespace& ns, const std::vector<std::string>& listenAddresses,
                                              const std::vector<DnsRecord>& records);

}  // namespace vorn::testbed
