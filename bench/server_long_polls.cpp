// Parked long polls: memory per parked connection and the time from one change to the last reply.
// bench_server_long_polls [COUNT]  (default 10000)
// A child process opens COUNT loopback connections and parks a /state poll on each; the server process measures
// its resident memory before, with the connections open but nothing sent (the floor), and with every poll parked,
// then makes one change and times the replies. The time's floor is the same fan-out in the same run from a bare
// socket loop: COUNT connections from the same kind of child with their requests read, then, at the change, the
// state document made once and the server's reply head and document written to each socket in turn. Loopback
// only; it stops by itself (the polls would expire after 12 s anyway).

#include "server_world.h"

#include "common/json_text.h"
#include "server/http_framing.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

using namespace kestrova;

namespace {

long residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// The client side: connects, parks, then waits for every reply; reports when the last one arrived.
int runClients(std::uint16_t port, int count, long long version, int reportFd, int goFd) {
  bench::raiseDescriptorLimit();
  std::vector<int> sockets;
  sockets.reserve(static_cast<std::size_t>(count));
  const std::string request =
      "GET /state?since=" + std::to_string(version) + "&wait=12 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      std::perror("connect");
      return 1;
    }
    sockets.push_back(fd);
  }
  // First every connection sits open with nothing sent (the floor), then each parks its poll.
  char go;
  if (::read(goFd, &go, 1) != 1) return 1;
  for (int fd : sockets)
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return 1;
  if (::read(goFd, &go, 1) != 1) return 1;

  // epoll keeps the client's own work per reply small, so it steals little from the server being measured.
  const int epoll = ::epoll_create1(0);
  for (int fd : sockets) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
  }
  int answered = 0;
  double last = 0;
  const double deadline = bench::monotonicNow() + 20;
  std::vector<epoll_event> events(1024);
  while (answered < count && bench::monotonicNow() < deadline) {
    const int ready = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 1000);
    for (int i = 0; i < ready; ++i) {
      const int fd = events[static_cast<std::size_t>(i)].data.fd;
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0 || std::string_view(buffer, static_cast<std::size_t>(n)).find("\r\n\r\n") != std::string_view::npos) {
        ++answered;
        last = bench::monotonicNow();
        ::close(fd);
      }
    }
  }
  const std::string report = std::to_string(answered) + " " + std::to_string(last) + "\n";
  return ::write(reportFd, report.data(), report.size()) > 0 ? 0 : 1;
}

// The client process of one run: it connects, sends its requests when told 'p', and waits for the replies when
// told 'g'.
struct Clients {
  pid_t pid = -1;
  int report = -1;
  int go = -1;

  bool start(std::uint16_t port, int count, long long version) {
    int reportPipe[2], goPipe[2];
    if (::pipe(reportPipe) != 0 || ::pipe(goPipe) != 0) return false;
    pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      ::close(reportPipe[0]);
      ::close(goPipe[1]);
      std::_Exit(runClients(port, count, version, reportPipe[1], goPipe[0]));
    }
    ::close(reportPipe[1]);
    ::close(goPipe[0]);
    report = reportPipe[0];
    go = goPipe[1];
    return true;
  }
  bool tell(char step) const { return ::write(go, &step, 1) == 1; }
  // How many replies arrived, and when the last one did; ends the child.
  std::pair<int, double> finish() const {
    char text[128] = {};
    const ssize_t n = ::read(report, text, sizeof text - 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    int answered = 0;
    double last = 0;
    if (n > 0) std::sscanf(text, "%d %lf", &answered, &last);
    return {answered, last};
  }
};

struct FloorRun {
  int answered = 0;
  double written = 0;   // seconds from the change to the last reply written
  double received = 0;  // and to the last reply received by the clients
};

// The floor of the change-to-last-reply time: no event loop, no HTTP parsing, one blocking send per socket.
FloorRun floorFanOut(bench::World& world, int count, long long version) {
  FloorRun run;
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 4096) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("floor listener");
    return run;
  }
  Clients clients;
  if (!clients.start(ntohs(address.sin_port), count, version)) return run;
  std::vector<int> sockets;
  const int on = 1;
  const timeval limit{11, 0};  // a child that stopped sending must not hold the run
  for (pollfd waiting{listener, POLLIN, 0};
       static_cast<int>(sockets.size()) < count && ::poll(&waiting, 1, 11000) == 1;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) break;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockets.push_back(fd);
  }
  ::close(listener);
  bool parked = static_cast<int>(sockets.size()) == count && clients.tell('p');
  for (std::size_t i = 0; parked && i < sockets.size(); ++i) {
    std::string head;
    char chunk[1024];
    while (parked && head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(sockets[i], chunk, sizeof chunk, 0);
      if (n > 0) head.append(chunk, static_cast<std::size_t>(n));
      parked = n > 0;
    }
  }
  if (parked && clients.tell('g')) {
    const double start = bench::monotonicNow();
    const std::string document = jsonCompact(world.controller.snapshot(world.server.version));
    const std::string reply = http::replyHead(true, document.size()) + document;
    for (int fd : sockets) ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    run.written = bench::monotonicNow() - start;
    const auto [answered, last] = clients.finish();
    run.answered = answered;
    run.received = last > 0 ? last - start : 0;
  } else {
    ::close(clients.go);  // the child stops at its next step
    clients.finish();
  }
  for (int fd : sockets) ::close(fd);
  return run;
}

double ratio(double value, double floor) { return floor > 0 ? value / floor : 0; }

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  bench::raiseDescriptorLimit();
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;

  bench::World world;
  world.runUntil([&] { return world.mcu.online; }, 5);
  if (!world.server.listen(0)) return 1;
  const std::uint16_t port = *world.server.boundPort();
  // Settle first: the handshake's last changes must be behind us, and the baseline must hold the loop's own
  // allocations.
  world.runUntil([] { return false; }, 0.5);
  world.server.check();
  const long long version = world.server.version;

  Clients clients;
  if (!clients.start(port, count, version)) return 1;

  const long before = residentBytes();
  world.runUntil([&] { return world.server.connectionCount() >= static_cast<std::size_t>(count); }, 11);
  const std::size_t open = world.server.connectionCount();
  const long idle = residentBytes();
  if (!clients.tell('p')) return 1;
  world.runUntil([&] { return world.server.waiters.size() >= static_cast<std::size_t>(count); }, 11);
  const std::size_t parked = world.server.waiters.size();
  const long after = residentBytes();
  if (!clients.tell('g')) return 1;

  // One change; every reply is written inside check().
  timespec cpuStart{}, cpuEnd{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuStart);
  const double start = bench::monotonicNow();
  world.controller.takes += 1;
  world.controller.onChange();
  const double written = bench::monotonicNow();
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuEnd);
  const double cpu = static_cast<double>(cpuEnd.tv_sec - cpuStart.tv_sec) +
                     static_cast<double>(cpuEnd.tv_nsec - cpuStart.tv_nsec) * 1e-9;
  world.runUntil([&] { return world.server.connectionCount() == 0; }, 5);

  const auto [answered, last] = clients.finish();
  const double received = last > 0 ? last - start : 0;
  const FloorRun floor = floorFanOut(world, count, version);

  const auto each = [](long bytes, std::size_t n) {
    return n ? static_cast<double>(bytes) / static_cast<double>(n) : 0;
  };
  std::cout << "parked polls: " << parked << " of " << count << "\n";
  std::cout << "resident memory growth: " << (after - before) / 1024 << " KiB, " << each(after - before, parked)
            << " bytes per parked connection\n";
  std::cout << "floor, the same connections open with nothing sent: " << (idle - before) / 1024 << " KiB, "
            << each(idle - before, open) << " bytes per connection; a parked poll is "
            << (idle > before ? static_cast<double>(after - before) / static_cast<double>(idle - before) : 0.0)
            << "x that\n";
  std::cout << "change to last reply written: " << (written - start) * 1e3 << " ms (" << cpu * 1e3
            << " ms of CPU time on the loop thread)\n";
  std::cout << "change to last reply received by the clients: " << received * 1e3 << " ms (" << answered
            << " replies)\n";
  std::cout << "floor, the same fan-out from a bare socket loop: " << floor.written * 1e3
            << " ms to the last reply written, " << floor.received * 1e3 << " ms to the last received ("
            << floor.answered << " replies)\n";
  std::cout << "change to last reply: written " << ratio(written - start, floor.written) << "x its floor, received "
            << ratio(received, floor.received) << "x its floor\n";
  return parked == static_cast<std::size_t>(count) && answered == count && floor.answered == count ? 0 : 1;
}
