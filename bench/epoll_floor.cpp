// The floor for keep-alive request throughput on this machine: one thread, epoll, and a fixed reply written for
// every request head, with nothing else done. bench_epoll_floor PORT BODY_FILE [SECONDS]
// The reply carries the same head as the watch server's and the bytes of BODY_FILE as its body.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <unordered_map>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: bench_epoll_floor PORT BODY_FILE [SECONDS]\n";
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  const int port = std::atoi(argv[1]);
  std::ifstream file(argv[2], std::ios::binary);
  std::ostringstream body;
  body << file.rdbuf();
  const std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.str().size()) +
      "\r\nConnection: keep-alive\r\n\r\n" + body.str();
  const double seconds = argc > 3 ? std::atof(argv[3]) : 120;

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1024) != 0) {
    std::cerr << "cannot listen on port " << port << "\n";
    return 1;
  }
  const int poller = ::epoll_create1(0);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = listener;
  ::epoll_ctl(poller, EPOLL_CTL_ADD, listener, &event);
  std::cout << "listening on 127.0.0.1:" << port << std::endl;

  std::unordered_map<int, std::string> pending;  // bytes of an unfinished head, per connection
  const std::time_t end = std::time(nullptr) + static_cast<std::time_t>(seconds);
  epoll_event ready[256];
  char chunk[16384];
  while (std::time(nullptr) < end) {
    const int count = ::epoll_wait(poller, ready, 256, 500);
    for (int i = 0; i < count; ++i) {
      const int fd = ready[i].data.fd;
      if (fd == listener) {
        for (int client; (client = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
          ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
          epoll_event added{};
          added.events = EPOLLIN;
          added.data.fd = client;
          ::epoll_ctl(poller, EPOLL_CTL_ADD, client, &added);
        }
        continue;
      }
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) {
        pending.erase(fd);
        ::close(fd);
        continue;
      }
      std::string& buffer = pending[fd];
      buffer.append(chunk, static_cast<std::size_t>(n));
      std::string out;
      for (std::size_t at; (at = buffer.find("\r\n\r\n")) != std::string::npos;) {
        buffer.erase(0, at + 4);
        out += reply;
      }
      // The socket buffer takes a reply of a few kilobytes whole; a short write means the client stopped reading.
      if (!out.empty() && ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
        pending.erase(fd);
        ::close(fd);
      }
    }
  }
  return 0;
}
