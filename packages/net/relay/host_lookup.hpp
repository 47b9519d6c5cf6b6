#pragma once
// Host lookups through the system resolver, which cannot be cancelled: they
// run on worker threads, at most hostLookupWorkers at once for the whole
// process, and an answer that comes after its waiter has given up is
// dropped. Lookups beyond that wait their turn, and one whose waiter has
// given up meanwhile is never made. Nothing waits for a worker, neither a
// stop nor the process's exit.
#include "base/conn.hpp"
#include "base/error.hpp"
#include "base/ip.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vorn::relay {

// Enough for a page that names dozens of hosts at once; a client that asks
// for thousands of names a resolver never answers gets queued lookups, not
// thousands of threads.
inline constexpr std::size_t hostLookupWorkers = 64;

// Blocks until it has the host's addresses; a failure's text is the reason
// alone ("no such host").
using HostLookup = std::function<Result<std::vector<IpAddress>>(const std::string& host)>;

// getaddrinfo for TCP, of the address families this host has configured,
// each address once.
Result<std::vector<IpAddress>> systemHostLookup(const std::string& host);

// The lookup's answer, or nullopt when the deadline passed or the wait was
// cancelled first.
boost::asio::awaitable<std::optional<Result<std::vector<IpAddress>>>> lookupOnWorker(HostLookup lookup,
                                                                                    std::string host,
                                                                                    Deadline deadline);

}  // namespace vorn::relay
