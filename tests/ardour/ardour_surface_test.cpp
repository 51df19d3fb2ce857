// The real program against a real Ardour (headless, on the JACK server the tests use), with no reader for Ardour:
// it finds Ardour by its MIDI client, takes the tracks from Ardour's surface, and a watch's mute reaches Ardour's
// tenth track as Ardour itself reports. The ports are joined the moment Ardour's surface ports appear, the order
// in which Ardour used to fall silent after the handshake.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "controller/controller.h"
#include "support/ardour_host.h"
#include "support/temp_home.h"

namespace kestrova::test {
namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

template <class Done>
void readUntil(int fd, std::string& into, Clock::time_point deadline, Done done) {
  while (!done() && Clock::now() < deadline) {
    pollfd waiting{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (::poll(&waiting, 1, static_cast<int>(std::max<long long>(left, 0))) <= 0) break;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    into.append(buffer, static_cast<std::size_t>(n));
  }
}

// One request over a fresh loopback connection; the reply's body parsed, or null.
json::value request(std::uint16_t port, const std::string& method, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string head = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
      readUntil(fd, reply, Clock::now() + std::chrono::seconds(10), [&] {
        const std::size_t end = reply.find("\r\n\r\n");
        if (end == std::string::npos) return false;
        const std::size_t at = reply.find("Content-Length: ");
        return at == std::string::npos || reply.size() >= end + 4 + std::stoul(reply.substr(at + 16));
      });
    }
  }
  ::close(fd);
  const std::size_t end = reply.find("\r\n\r\n");
  if (end == std::string::npos) return nullptr;
  boost::system::error_code error;
  json::value body = json::parse(reply.substr(end + 4), error);
  return error ? json::value(nullptr) : body;
}

// The real program on a port of its own, its MIDI ports on JACK, in a scratch home.
class Program {
 public:
  Program() {
    home_.setVariable("KESTROVA_PORT", "0");
    home_.setVariable("KESTROVA_MIDI", "jack");
    home_.setVariable("KESTROVA_RELAY", std::nullopt);
    home_.setVariable("DISPLAY", std::nullopt);
    home_.setVariable("WAYLAND_DISPLAY", std::nullopt);
    home_.setVariable("KESTROVA_ARDOUR_READER", "0");  // the tracks as the surface shows them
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
bool within(double seconds, Check check) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < deadline) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return check();
}

std::string text(const json::value& v, const char* key) {
  if (!v.is_object()) return {};
  const auto* found = v.as_object().if_contains(key);
  return found && found->is_string() ? std::string(found->as_string()) : std::string();
}

TEST(ArdourSurface, FoundByItsClientItsTracksFromTheSurfaceAndAMuteReachesIt) {
  if (!ArdourHost::available()) GTEST_SKIP() << "no Ardour (apt's ardour) or no JACK server";
  const auto before = ArdourHost::kestrovaPorts();
  Program program;
  ASSERT_TRUE(program.port()) << program.printed();
  const auto ours = ArdourHost::newKestrovaPorts(before);
  ASSERT_TRUE(ours) << program.printed();

  ArdourHost ardour;
  const std::string problem = ardour.start();
  ASSERT_EQ(problem, "");
  // At once: Ardour is still probing for surfaces when the ports meet.
  ASSERT_TRUE(ardour.join(*ours)) << ardour.log();
  const auto joined = Clock::now();

  json::value state;
  EXPECT_TRUE(within(60, [&] {
    state = program.get("/state");
    return text(state, "daw") == "ardour" && state.as_object().at("online").as_bool();  // text(): an object
  })) << json::serialize(state);
  EXPECT_EQ(text(state, "dawName"), "Ardour");

  // The tracks as Ardour's LCD names them, in Ardour's order.
  json::value project;
  const bool full = within(120, [&] {
    project = program.get("/project");
    return project.is_object() && project.as_object().at("tracks").as_array().size() == 12u;
  });
  const double seconds = std::chrono::duration<double>(Clock::now() - joined).count();
  ASSERT_TRUE(full) << json::serialize(project) << "\n" << json::serialize(program.get("/debug"));
  RecordProperty("seconds_to_full_project", std::to_string(seconds));
  std::printf("12 tracks: a full /project %.1f s after the ports were joined\n", seconds);
  const auto& tracks = project.as_object().at("tracks").as_array();
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const auto& t = tracks[i].as_object();
    EXPECT_EQ(t.at("n").as_int64(), static_cast<std::int64_t>(i + 1));
    const std::string question = "name " + std::to_string(i + 1);
    const std::string reply = ardour.ask(question);
    ASSERT_EQ(reply.rfind(question + " ", 0), 0u) << reply << "\n" << ardour.log();
    const std::string ardourName = reply.substr(question.size() + 1);
    EXPECT_TRUE(Controller::abbreviates(std::string(t.at("name").as_string()), ardourName))
        << t.at("name").as_string() << " for " << ardourName;
  }

  // Parked at the session start: Ardour writes ticks where a division would be, and that is bar 1 beat 1.
  EXPECT_TRUE(within(10, [&] {
    state = program.get("/state");
    const auto* pos = state.is_object() ? state.as_object().if_contains("pos") : nullptr;
    return pos && pos->is_number() && pos->to_number<double>() == 1.0;
  })) << json::serialize(state);

  ASSERT_EQ(ardour.ask("muted 10"), "muted 10 0");
  program.post("/track?n=10&a=mute&on=1");
  EXPECT_TRUE(within(30, [&] { return ardour.ask("muted 10") == "muted 10 1"; }))
      << json::serialize(program.get("/debug"));
  EXPECT_EQ(ardour.ask("muted 9"), "muted 9 0");
  EXPECT_EQ(ardour.ask("muted 2"), "muted 2 0");
  EXPECT_TRUE(within(10, [&] {
    project = program.get("/project");
    if (!project.is_object()) return false;
    const auto& t = project.as_object().at("tracks").as_array();
    return t.size() == 12 && t[9].as_object().at("m").as_bool();
  })) << json::serialize(project);
}

}  // namespace
}  // namespace kestrova::test
