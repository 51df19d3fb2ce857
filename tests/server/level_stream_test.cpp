// The level stream over a real loopback socket, on simulated time.

#include "server_fixture.h"

#include <gtest/gtest.h>

namespace kestrova::testing_server {
namespace {

// The body has no Content-Length and runs until the connection closes. It opens with 1024 spaces
// of padding ended by a newline. SetUp compares all of this byte for byte.
const std::string kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nX-Content-Type-Options: nosniff\r\n"
    "Cache-Control: no-store\r\nConnection: close\r\n\r\n" +
    std::string(1024, ' ') + "\n";

class Levels : public ::testing::Test, public ServerWorld {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.listen(0));
    stream = std::make_unique<LoopbackClient>(loop, *server.boundPort());
    stream->send("GET /levels?anything HTTP/1.1\r\n\r\n");
    ASSERT_EQ(server.streamCount(), 1u);
    ASSERT_EQ(stream->received, kStreamHead);
    // The padding ends in a newline, so without this `run` would record it as the first level
    // line.
    stream->received.clear();
  }
  // Advances in steps of one tick, noting when each line arrived.
  void run(double seconds) {
    // Adding 0.5 rounds to the nearest tick; plain truncation could lose one when the division
    // lands just below a whole number. 3.0 s at 0.05 s gives 60 ticks.
    const int ticks = static_cast<int>(seconds / Server::levelInterval + 0.5);
    for (int i = 0; i < ticks; ++i) {
      loop.advance(Server::levelInterval);
      stream->pump(1);
      // One read may bring several lines or part of one; an unfinished tail stays in `received`
      // for a later tick.
      for (std::size_t end; (end = stream->received.find('\n')) != std::string::npos;) {
        lines.push_back({loop.now(), stream->received.substr(0, end)});
        stream->received.erase(0, end + 1);
      }
    }
  }
  struct Line {
    double at;
    std::string text;
  };
  std::unique_ptr<LoopbackClient> stream;
  std::vector<Line> lines;
};

TEST_F(Levels, UnchangingMetersAreRepeatedAboutOnceASecond) {
  // Lines fall at 0.05, 1.10 and 2.15 s; the next would come at 3.20, after the run.
  run(3.0);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, R"({"o":-1,"m":[]})");  // no strip offset known yet
  EXPECT_NEAR(lines[0].at, 0.05, 1e-6);
  EXPECT_NEAR(lines[1].at - lines[0].at, 1.05, 1e-6);
  EXPECT_NEAR(lines[2].at - lines[1].at, 1.05, 1e-6);
  EXPECT_EQ(lines[1].text, lines[0].text);
}

TEST_F(Levels, ChangingMetersGiveALinePerTick) {
  controller.strips.fitting.lastOffset = 0;
  for (int i = 0; i < 6; ++i) {
    mcu.surface.meters[0] = 12 - i;  // a fresh reading each tick
    // Stamped with the time of the coming tick, because `run` moves the clock on by one interval.
    mcu.surface.meterTimes[0] = loop.now() + Server::levelInterval;
    run(Server::levelInterval);
  }
  ASSERT_EQ(lines.size(), 6u);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_NEAR(lines[i].at - lines[i - 1].at, 0.05, 1e-6);
    EXPECT_NE(lines[i].text, lines[i - 1].text);
  }
  const auto first = json(lines[0].text);
  EXPECT_EQ(first.at("o").as_int64(), 0);
  EXPECT_EQ(first.at("m").as_array().at(0).to_number<double>(), 1.0);
}

TEST_F(Levels, StreamEndsAfterSixtySecondsAndKeepsTheWatchPresentMeanwhile) {
  run(30);
  // The lines nearest 30 s come at 29.45 and 30.50, so this equality needs ticks that send nothing
  // to refresh `lastWatch` as well.
  EXPECT_EQ(server.lastWatch, loop.now());
  EXPECT_TRUE(controller.watchActive());
  run(29.9);
  EXPECT_FALSE(stream->closedByPeer);
  run(0.2);
  EXPECT_TRUE(stream->pump());
  EXPECT_EQ(server.streamCount(), 0u);
  EXPECT_EQ(lines.size(), 58u);  // at 0.05 s and every 1.05 s after, until 60 s
}

TEST_F(Levels, ClientLeavingEndsTheStreamWithinATick) {
  run(0.5);
  stream->close();
  loop.advance(Server::levelInterval);
  EXPECT_EQ(server.streamCount(), 0u);
  // The count may fall as other timers finish but must not grow, so no tick is left rescheduling
  // itself.
  const std::size_t idle = loop.pending();
  loop.advance(1);
  EXPECT_LE(loop.pending(), idle);
}

TEST_F(Levels, StreamConnectionIsNeverReadAgain) {
  stream->send("GET /state HTTP/1.1\r\n\r\n");
  run(0.1);
  // Two ticks with unchanged meters give one line; a reply to the second request would add more.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, R"({"o":-1,"m":[]})");
  EXPECT_EQ(server.streamCount(), 1u);
}

}  // namespace
}  // namespace kestrova::testing_server
