// A UDP forwarder standing in for a long or lossy path (this kernel has no
// netem). "Up" is toward the target, "down" back toward the sender; each
// direction has its own delay, release tick and loss.
//
//   path_forwarder --listen HOST:PORT --target HOST:PORT [--delay-up MS] [--delay-down MS]
//                  [--tick-up MS] [--tick-down MS] [--loss-up P] [--loss-down P] [--slots N]
//
// Prints {"port":N} once it listens. Each line "stats" on standard input
// answers with one JSON line of counters and the CPU seconds of each
// direction's thread; the end of standard input stops it.
#include "path_forwarder.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <string>

using namespace vorn::bench;

namespace {

[[noreturn]] void exitWith(const std::string& text) {
  std::fprintf(stderr, "path_forwarder: %s\n", text.c_str());
  std::exit(2);
}

std::int64_t nanoseconds(const char* milliseconds) { return static_cast<std::int64_t>(std::atof(milliseconds) * 1e6); }

double wallSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void printDirection(const char* name, const PathForwarder::DirectionStats& stats) {
  const DelayLineCounts& c = stats.counts;
  std::printf(
      "\"%s\":{\"received\":%llu,\"forwarded\":%llu,\"lost\":%llu,\"queue_full\":%llu,\"oversize\":%llu,"
      "\"overflow\":%llu,\"send_errors\":%llu,\"cpu\":%.6f}",
      name, static_cast<unsigned long long>(c.received), static_cast<unsigned long long>(c.forwarded),
      static_cast<unsigned long long>(c.lost), static_cast<unsigned long long>(c.queueFull),
      static_cast<unsigned long long>(c.oversize), static_cast<unsigned long long>(c.overflow),
      static_cast<unsigned long long>(c.sendErrors), stats.cpuSeconds);
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen, target;
  PathShape shape;
  if (argc % 2 == 0) exitWith("every option takes a value");
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const char* value = argv[i + 1];
    if (option == "--listen") listen = value;
    else if (option == "--target") target = value;
    else if (option == "--delay-up") shape.up.delayNs = nanoseconds(value);
    else if (option == "--delay-down") shape.down.delayNs = nanoseconds(value);
    else if (option == "--tick-up") shape.up.tickNs = nanoseconds(value);
    else if (option == "--tick-down") shape.down.tickNs = nanoseconds(value);
    else if (option == "--loss-up") shape.up.lossRate = std::atof(value);
    else if (option == "--loss-down") shape.down.lossRate = std::atof(value);
    else if (option == "--slots") shape.slots = std::strtoul(value, nullptr, 10);
    else exitWith("unknown option " + option);
  }
  auto path = PathForwarder::start(listen, target, shape);
  if (!path) exitWith(path.error().text);
  const double started = wallSeconds();
  std::printf("{\"port\":%u}\n", (*path)->port());
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line != "stats") continue;
    std::printf("{\"seconds\":%.6f,", wallSeconds() - started);
    printDirection("up", (*path)->up());
    std::printf(",");
    printDirection("down", (*path)->down());
    std::printf("}\n");
    std::fflush(stdout);
  }
  return 0;
}
