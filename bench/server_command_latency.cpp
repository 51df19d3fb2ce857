// Command latency: from a request head being complete to the command's bytes being handed to the MIDI port.
// bench_server_command_latency [COUNT]  (default 20000)
// A client thread sends POST /do?c=play over loopback keep-alive, one request at a time; the loop thread stamps
// the head and the first MIDI send of each request. The floor is the same client and loop with POST /raw, which
// hands three bytes to the MIDI port at once.

#include "server_world.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <thread>
#include <vector>

using namespace kestrova;

namespace {

std::int64_t nanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool client(std::uint16_t port, int count, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string pending;
  for (int i = 0; i < count; ++i) {
    const std::string request = "POST " + target + "&rid=" + std::to_string(i) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) break;
    // Read the whole reply before the next request.
    for (;;) {
      const std::size_t end = pending.find("\r\n\r\n");
      if (end != std::string::npos) {
        const std::size_t at = pending.find("Content-Length: ");
        const std::size_t length = std::stoul(pending.substr(at + 16));
        if (pending.size() >= end + 4 + length) {
          pending.erase(0, end + 4 + length);
          break;
        }
      }
      char buffer[8192];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        ::close(fd);
        return false;
      }
      pending.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return true;
}

struct Percentiles {
  std::size_t count = 0;
  double p50 = 0, p99 = 0, max = 0;
  bool complete = false;
};

Percentiles measure(bench::World& world, std::uint16_t port, int count, const std::string& target) {
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(count));
  std::int64_t headAt = 0;
  world.server.onHead = [&] { headAt = nanoseconds(); };
  world.port.onSend = [&] {
    if (headAt == 0) return;  // a send that no request caused (fader release, greeting)
    samples.push_back(static_cast<double>(nanoseconds() - headAt) / 1e3);
    headAt = 0;
  };
  std::atomic<bool> done = false;
  bool ok = false;
  std::thread load([&] {
    ok = client(port, count, target);
    done = true;
  });
  world.runUntil([&] { return done.load(); }, 120);
  load.join();
  world.server.onHead = nullptr;
  world.port.onSend = nullptr;
  Percentiles result;
  result.count = samples.size();
  result.complete = ok;
  if (samples.empty()) return result;
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) {
    return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))];
  };
  result.p50 = at(0.5);
  result.p99 = at(0.99);
  result.max = samples.back();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const int count = argc > 1 ? std::atoi(argv[1]) : 20000;

  bench::World world;
  world.runUntil([&] { return world.mcu.online; }, 5);
  if (!world.server.listen(0)) return 1;
  const std::uint16_t port = *world.server.boundPort();

  const Percentiles floor = measure(world, port, count, "/raw?hex=90%205E%207F");
  const Percentiles play = measure(world, port, count, "/do?c=play");
  if (floor.count == 0 || play.count == 0) {
    std::cerr << "no command reached the MIDI port\n";
    return 1;
  }
  const auto row = [&](const char* name, const Percentiles& p) {
    std::cout << name << ": " << p.count << " of " << count << (p.complete ? "" : " (client stopped early)")
              << ", head complete to MIDI port: p50 " << p.p50 << " us, p99 " << p.p99 << " us, max " << p.max
              << " us\n";
  };
  row("floor (POST /raw, three bytes)", floor);
  row("command (POST /do?c=play)", play);
  std::cout << "ratio to the floor: p50 " << play.p50 / floor.p50 << "x, p99 " << play.p99 / floor.p99 << "x\n";
  return 0;
}
