#pragma once
// The real program for tests that run it: started on a port of its own, its MIDI ports on JACK, in a
// scratch home, and asked over loopback HTTP like a watch; with bounded waits on real programs.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <csignal>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/temp_home.h"

namespace kestrova::test {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

// Reads what `fd` has until `done` holds or the deadline passes; a deadline already past still takes what is
// there now.
template <class Done>
inline void readUntil(int fd, std::string& into, Clock::time_point deadline, Done done) {
  while (fd >= 0 && !done()) {
    pollfd waiting{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (::poll(&waiting, 1, static_cast<int>(std::max<long long>(left, 0))) <= 0) break;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    into.append(buffer, static_cast<std::size_t>(n));
  }
}

// One request over a fresh loopback connection, its reply read whole (head, then Content-Length bytes) within
// `limit`; empty when nothing answered.
inline std::string exchange(std::uint16_t port, const std::string& method, const std::string& target,
                            std::chrono::seconds limit = std::chrono::seconds(10)) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string head = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
      readUntil(fd, reply, Clock::now() + limit, [&] {
        const std::size_t end = reply.find("\r\n\r\n");
        if (end == std::string::npos) return false;
        const std::size_t at = reply.find("Content-Length: ");
        return at == std::string::npos || reply.size() >= end + 4 + std::stoul(reply.substr(at + 16));
      });
    }
  }
  ::close(fd);
  return reply;
}

// One request over a fresh loopback connection; the reply's body parsed, or null.
inline json::value request(std::uint16_t port, const std::string& method, const std::string& target) {
  const std::string reply = exchange(port, method, target);
  const std::size_t end = reply.find("\r\n\r\n");
  if (end == std::string::npos) return nullptr;
  boost::system::error_code error;
  json::value body = json::parse(reply.substr(end + 4), error);
  return error ? json::value(nullptr) : body;
}

// The real program on a port of its own, its MIDI ports on JACK, in a scratch home.
class Program {
 public:
  // Further environment variables for the program (a value of nullopt removes one).
  using Settings = std::vector<std::pair<std::string, std::optional<std::string>>>;
  explicit Program(const Settings& settings = {}) {
    home_.setVariable("KESTROVA_PORT", "0");
    home_.setVariable("KESTROVA_MIDI", "jack");
    home_.setVariable("KESTROVA_RELAY", std::nullopt);
    home_.setVariable("DISPLAY", std::nullopt);
    home_.setVariable("WAYLAND_DISPLAY", std::nullopt);
    for (const auto& [name, value] : settings) home_.setVariable(name, value);
    int output[2];
    if (::pipe(output) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(output[1], STDOUT_FILENO);
      ::dup2(output[1], STDERR_FILENO);
      ::close(output[0]);
      ::execl(KESTROVA_BINARY, KESTROVA_BINARY, "--no-gui", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(output[1]);
    out_ = output[0];
    const std::regex listening("watch server on \\S*:([0-9]+)");
    std::smatch found;
    readUntil(out_, printed_, Clock::now() + std::chrono::seconds(30),
              [&] { return std::regex_search(printed_, found, listening); });
    if (std::regex_search(printed_, found, listening)) port_ = static_cast<std::uint16_t>(std::stoi(found[1]));
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  pid_t pid() const { return pid_; }
  std::optional<std::uint16_t> port() const { return port_; }
  const std::string& printed() const { return printed_; }
  json::value get(const std::string& target) const { return request(*port_, "GET", target); }
  json::value post(const std::string& target) const { return request(*port_, "POST", target); }

 private:
  TempHome home_;
  pid_t pid_ = 0;
  int out_ = -1;
  std::string printed_;
  std::optional<std::uint16_t> port_;
};

// Polls until `check` holds; waiting on real programs, bounded.
template <class Check>
inline bool within(double seconds, Check check) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < deadline) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return check();
}

inline std::string text(const json::value& v, const char* key) {
  if (!v.is_object()) return {};
  const auto* found = v.as_object().if_contains(key);
  return found && found->is_string() ? std::string(found->as_string()) : std::string();
}

}  // namespace kestrova::test
