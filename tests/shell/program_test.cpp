// Runs the real program: it starts, serves the watch on loopback, and ends cleanly on SIGTERM.

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

namespace {

std::uint16_t freePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::tcp::v4(), 0});
  return acceptor.local_endpoint().port();
}

// One GET over a fresh connection; empty when nothing answered.
std::string get(std::uint16_t port, const std::string& target) {
  try {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    const std::string request = "GET " + target + " HTTP/1.1\r\n\r\n";
    boost::asio::write(socket, boost::asio::buffer(request));
    // The connection stays open: read the head, then exactly Content-Length bytes.
    std::string reply;
    const std::size_t headEnd = boost::asio::read_until(socket, boost::asio::dynamic_buffer(reply), "\r\n\r\n");
    const std::size_t at = reply.find("Content-Length: ");
    if (at == std::string::npos) return reply;
    const std::size_t length = std::stoul(reply.substr(at + 16));
    if (reply.size() < headEnd + length) {
      boost::asio::read(socket, boost::asio::dynamic_buffer(reply),
                        boost::asio::transfer_exactly(headEnd + length - reply.size()));
    }
    return reply;
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

TEST(Program, ServesStateOnLoopbackAndEndsCleanlyOnSigterm) {
  const std::uint16_t port = freePort();
  int output[2];
  ASSERT_EQ(pipe(output), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(output[1], STDOUT_FILENO);
    dup2(output[1], STDERR_FILENO);
    close(output[0]);
    setenv("KESTROVA_PORT", std::to_string(port).c_str(), 1);
    setenv("KESTROVA_MIDI", "none", 1);
    execl(KESTROVA_BINARY, KESTROVA_BINARY, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(output[1]);

  // Waiting for a process to come up is not timed behaviour under test: poll until it answers.
  std::string reply;
  for (int i = 0; i < 200 && reply.empty(); ++i) {
    reply = get(port, "/state");
    if (reply.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("\"online\":false"), std::string::npos) << reply;

  kill(child, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  std::string printed;
  char buffer[512];
  for (ssize_t n; (n = read(output[0], buffer, sizeof buffer)) > 0;)
    printed.append(buffer, static_cast<std::size_t>(n));
  close(output[0]);
  EXPECT_NE(printed.find("watch server on"), std::string::npos) << printed;
  EXPECT_NE(printed.find("MIDI is off"), std::string::npos) << printed;
}
