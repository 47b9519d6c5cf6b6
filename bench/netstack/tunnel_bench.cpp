// Bulk download and upload through our engine and network, beside the same
// transfers by a Linux TCP client in a second namespace through a second
// wireguard-go to the same peer. Prints throughput and CPU seconds per GB of
// each, and our figure as a ratio of the baseline's. Needs root.
//
//   netstack_bench [MiB per transfer, default 256] [one-way delay in ms, default 0] [rounds, default 3]
//                  [down|up, default both]
//
// With a delay, both paths cross an equal forwarder: ours in front of our
// engine, the baseline's inside the Linux client's namespace. The machine is
// shared, so every round measures both sides back to back (which side goes
// first alternates) and the summary gives the median of the rounds' ratios.
// "drops" counts the datagrams the peer's UDP socket had no room for.
#include "server.hpp"
#include "stream_protocol.hpp"
#include "tunnel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

using namespace vorn;
using namespace vorn::netstack::testing;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of every process in the process group `group` (wireguard-go and
// the wrapper that started it).
double groupCpuSeconds(pid_t group) {
  double total = 0;
  DIR* proc = opendir("/proc");
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0 || getpgid(pid) != group) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    total += static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  closedir(proc);
  return total;
}

struct Figure {
  double seconds = 0;
  double cpuSeconds = 0;
  std::uint64_t bytes = 0;
  // Datagrams the peer's UDP socket had no room for during the transfer.
  long peerDrops = 0;
  double mbPerSecond() const { return static_cast<double>(bytes) / seconds / 1e6; }
  double cpuPerGb() const { return cpuSeconds / (static_cast<double>(bytes) / 1e9); }
};

asio::awaitable<std::uint64_t> drain(Conn& conn) {
  std::vector<std::uint8_t> buffer(256 * 1024);
  std::uint64_t total = 0;
  for (;;) {
    auto [error, n] = co_await conn.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    total += n;
    if (error) co_return total;
  }
}

long peerReceiveDrops(testbed::Peer& peer) {
  // The second Udp: line holds the values; RcvbufErrors is the fifth.
  std::istringstream values(peer.exec("grep Udp: /proc/net/snmp | tail -1").out);
  std::string label;
  long value = 0;
  values >> label;
  for (int i = 0; i < 5 && values >> value; ++i) {
  }
  return value;
}

// The forwarders run as threads of this process; they stand for the path,
// so their CPU time is not ours.
double forwarderCpuSeconds(const Tunnel& tunnel, const testbed::LinuxClient& client) {
  double total = 0;
  for (const auto* forwarder : {tunnel.forwarder(), client.forwarder()}) {
    if (forwarder != nullptr) total += forwarder->cpuSeconds();
  }
  return total;
}

Figure ours(Tunnel& tunnel, const testbed::LinuxClient& client, bool downloadDirection, std::size_t mib) {
  const Bytes block = randomBlock(1 << 20);
  auto conn = tunnel.run(tunnel.net().DialTCP(tunnel.peerV4(), streamPort, Clock::now() + std::chrono::seconds(10)));
  if (!conn) {
    std::fprintf(stderr, "dial: %s\n", conn.error().text.c_str());
    std::exit(1);
  }
  Figure figure;
  const long dropsBefore = peerReceiveDrops(tunnel.peer());
  const double cpuBefore = processCpuSeconds() - forwarderCpuSeconds(tunnel, client);
  const auto started = Clock::now();
  if (downloadDirection) {
    figure.bytes = tunnel.run([&]() -> asio::awaitable<std::uint64_t> {
      co_await writeText(*conn, "S " + std::to_string(block.size()) + " " + std::to_string(mib) + "\n");
      co_await writeAll(*conn, block.data(), block.size());
      co_return co_await drain(*conn);
    }());
  } else {
    tunnel.run([&]() -> asio::awaitable<void> {
      co_await writeText(*conn, "U\n");
      co_await writeRepeated(*conn, block, mib);
      conn->closeWrite();
      co_await drain(*conn);
    }());
    figure.bytes = mib << 20;
  }
  figure.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  figure.cpuSeconds = processCpuSeconds() - forwarderCpuSeconds(tunnel, client) - cpuBefore;
  figure.peerDrops = peerReceiveDrops(tunnel.peer()) - dropsBefore;
  return figure;
}

// The same transfer by a Python client over the Linux stack in the client's namespace.
Figure baseline(testbed::Peer& peer, testbed::LinuxClient& client, const std::string& server, bool downloadDirection,
                std::size_t mib) {
  const std::string script = std::string(R"(
import socket, sys, time
down, mib = sys.argv[1] == "down", int(sys.argv[2])
block = bytes(1 << 20)
s = socket.create_connection((sys.argv[3], 7100))
start = time.monotonic()
if down:
    s.sendall(b"S %d %d\n" % (len(block), mib) + block)
    buf = bytearray(1 << 18)
    while s.recv_into(buf):
        pass
else:
    s.sendall(b"U\n")
    for _ in range(mib):
        s.sendall(block)
    s.shutdown(socket.SHUT_WR)
    while s.recv(4096):
        pass
print(time.monotonic() - start)
)");
  const pid_t group = client.device().process().pid();
  const long dropsBefore = peerReceiveDrops(peer);
  const double cpuBefore = groupCpuSeconds(group);
  const auto out = client.netns().run({testbed::python(), "-c", script, downloadDirection ? "down" : "up",
                                       std::to_string(mib), server});
  Figure figure;
  figure.cpuSeconds = groupCpuSeconds(group) - cpuBefore;
  figure.peerDrops = peerReceiveDrops(peer) - dropsBefore;
  figure.seconds = std::atof(out.out.c_str());
  figure.bytes = mib << 20;
  if (out.status != 0) {
    std::fprintf(stderr, "baseline client failed: %s\n", out.err.c_str());
    std::exit(1);
  }
  return figure;
}

void print(const char* name, const Figure& figure, const Figure& base) {
  std::printf(
      "%-9s ours %6.1f MB/s %6.2f CPU s/GB %6ld drops | baseline %6.1f MB/s %6.2f CPU s/GB %6ld drops | ratio %.2fx "
      "throughput, %.2fx CPU\n",
      name, figure.mbPerSecond(), figure.cpuPerGb(), figure.peerDrops, base.mbPerSecond(), base.cpuPerGb(),
      base.peerDrops, figure.mbPerSecond() / base.mbPerSecond(), figure.cpuPerGb() / base.cpuPerGb());
}

struct Ratios {
  std::vector<double> throughput;
  std::vector<double> cpu;
  void add(const Figure& figure, const Figure& base) {
    throughput.push_back(figure.mbPerSecond() / base.mbPerSecond());
    cpu.push_back(figure.cpuPerGb() / base.cpuPerGb());
  }
};

double median(std::vector<double> values) {
  std::ranges::sort(values);
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void printSummary(const char* name, const Ratios& ratios) {
  std::printf("%-9s median of %zu rounds: %.2fx throughput (", name, ratios.throughput.size(), median(ratios.throughput));
  for (std::size_t i = 0; i < ratios.throughput.size(); ++i) std::printf("%s%.2f", i ? " " : "", ratios.throughput[i]);
  std::printf("), %.2fx CPU per GB\n", median(ratios.cpu));
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const int delayMs = argc > 2 ? std::atoi(argv[2]) : 0;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  const std::string only = argc > 4 ? argv[4] : "";
  const bool downloads = only != "up";
  const bool uploads = only != "down";
  if (!testbed::available()) {
    std::fprintf(stderr, "needs root, ip netns, wireguard-go and wg\n");
    return 1;
  }
  TunnelOptions options;
  if (delayMs > 0) options.oneWayDelay = std::chrono::milliseconds(delayMs);
  auto tunnel = Tunnel::start(options);
  if (!tunnel) {
    std::fprintf(stderr, "%s\n", tunnel.error().text.c_str());
    return 1;
  }
  auto server = spawnStreamServer((*tunnel)->peer());
  auto client = (*tunnel)->peer().addLinuxClient();
  if (!server || !client) {
    std::fprintf(stderr, "cannot start the server or the Linux client\n");
    return 1;
  }
  if (delayMs > 0) {
    if (auto delayed = (*client)->delayPath(std::chrono::milliseconds(delayMs)); !delayed) {
      std::fprintf(stderr, "cannot delay the baseline's path: %s\n", delayed.error().text.c_str());
      return 1;
    }
  }
  std::printf("%zu MiB per transfer, one-way delay %d ms on both paths, %d rounds\n", mib, delayMs, rounds);
  const std::string server4 = (*tunnel)->peerV4().toString();
  Ratios down, up;
  for (int round = 0; round < rounds; ++round) {
    const bool oursFirst = round % 2 == 1;
    std::printf("round %d (%s first)\n", round + 1, oursFirst ? "ours" : "baseline");
    const auto measure = [&](bool downloadDirection, Ratios& ratios) {
      Figure our, base;
      if (oursFirst) our = ours(**tunnel, **client, downloadDirection, mib);
      base = baseline((*tunnel)->peer(), **client, server4, downloadDirection, mib);
      if (!oursFirst) our = ours(**tunnel, **client, downloadDirection, mib);
      print(downloadDirection ? "download" : "upload", our, base);
      ratios.add(our, base);
    };
    if (downloads) measure(true, down);
    if (uploads) measure(false, up);
    std::fflush(stdout);
  }
  if (downloads) printSummary("download", down);
  if (uploads) printSummary("upload", up);
  return 0;
}
