// A demo beside a running copy: the watch port is taken, so the demo listens on another and says where.

#include "shell/demo_port.h"

#include "server/server_fixture.h"

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>

using namespace kestrova;

TEST(DemoPort, ATakenPortMovesTheDemoToAFreeOneAndAFreePortIsUsedQuietly) {
  boost::asio::io_context io;
  // Stays open for the whole test, so `taken` cannot be bound in either round. Port 0 has the
  // system pick a number that is free now.
  boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::tcp::v6(), 0});  // the installed copy
  const std::uint16_t taken = holder.local_endpoint().port();

  for (bool free : {false, true}) {
    SCOPED_TRACE(free ? "free" : "taken");
    testing_server::ServerWorld w;
    std::vector<std::string> notices;
    w.server.notice = [&](std::string_view line) { notices.emplace_back(line); };
    std::uint16_t wanted = taken;
    if (free) {
      // The probe closes at the end of this block, which frees the port again while `wanted` keeps
      // its number.
      boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::tcp::v6(), 0});
      wanted = probe.local_endpoint().port();
    }
    const std::string said = listenForDemo(w.server, wanted);
    ASSERT_TRUE(w.server.boundPort());
    // A taken port is reported through the returned text alone, not also as a server notice.
    // front() is safe to write here because GoogleTest evaluates the message only on failure, when
    // the list has an entry.
    EXPECT_TRUE(notices.empty()) << notices.front();
    if (free) {
      EXPECT_EQ(*w.server.boundPort(), wanted);
      EXPECT_EQ(said, "");
    } else {
      EXPECT_NE(*w.server.boundPort(), taken);
      EXPECT_EQ(said, "Port " + std::to_string(taken) +
                          " is taken (is Kestrova Link already running?): the demo serves the watch on port " +
                          std::to_string(*w.server.boundPort()) + " instead.");
    }
  }
}
