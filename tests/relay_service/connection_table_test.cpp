// The node's connection table on its own: caps per address, making room, and deadlines on the service clock.

#include "relay_service/connection_table.h"
#include "relay_service/client_address.h"

#include <gtest/gtest.h>

#include <set>

namespace kestrova::relay_service {
namespace {

using namespace std::chrono_literals;
using Phase = ConnectionTable::Phase;
using Admission = ConnectionTable::Admission;

boost::asio::ip::address ip(const std::string& text) { return boost::asio::ip::make_address(text); }

TEST(AddressKeyTest, IPv6CountsByItsSlash64AndMappedIPv4AsIPv4) {
  struct Case {
    std::string a, b;
    bool same;
  };
  for (const Case& c : {Case{"203.0.113.7", "203.0.113.7", true}, Case{"203.0.113.7", "203.0.113.8", false},
                        Case{"::ffff:203.0.113.7", "203.0.113.7", true},
                        Case{"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
                        Case{"2001:db8:1:2::1", "2001:db8:1:3::1", false}}) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(addressKey(ip(c.a)) == addressKey(ip(c.b)), c.same);
  }
}

TEST(ClientKeyTest, ForwardedForIsBelievedOnlyFromTrustedProxies) {
  const std::vector<AddressRange> proxies{*parseAddressRange("127.0.0.1/32"), *parseAddressRange("10.0.0.0/8")};
  struct Case {
    std::string peer, forwarded, client;
  };
  for (const Case& c : {
           Case{"198.51.100.1", "203.0.113.7", "198.51.100.1"},        // not a proxy: header ignored
           Case{"127.0.0.1", "203.0.113.7", "203.0.113.7"},            // trusted proxy
           Case{"127.0.0.1", "203.0.113.7, 10.1.2.3", "203.0.113.7"},  // past our own inner proxy
           Case{"127.0.0.1", "6.6.6.6, 203.0.113.7", "203.0.113.7"},   // a forged first hop is not taken
           Case{"127.0.0.1", "", "127.0.0.1"},                         // no header: the proxy itself
           Case{"127.0.0.1", "junk, 203.0.113.7", "203.0.113.7"},
           Case{"127.0.0.1", "203.0.113.7, junk", "127.0.0.1"},  // an unreadable nearest hop
           Case{"::ffff:127.0.0.1", "2001:db8::1", "2001:0db8:0000:0000::/64"},
       }) {
    SCOPED_TRACE(c.peer + " says " + c.forwarded);
    EXPECT_EQ(clientKey(ip(c.peer), c.forwarded, proxies), c.client);
  }
}

TEST(AddressRangeTest, Parsing) {
  struct Case {
    std::string text;
    bool valid;
    std::string inside, outside;
  };
  for (const Case& c :
       {Case{"127.0.0.1/32", true, "127.0.0.1", "127.0.0.2"}, Case{"10.0.0.0/8", true, "10.9.8.7", "11.0.0.1"},
        Case{"192.0.2.5", true, "192.0.2.5", "192.0.2.6"},
        Case{"2001:db8::/32", true, "2001:db8:ffff::1", "2001:db9::1"}, Case{"0.0.0.0/0", true, "8.8.8.8", "::1"},
        Case{"10.0.0.0/33", false, "", ""}, Case{"10.0.0.0/", false, "", ""}, Case{"example.com/8", false, "", ""}}) {
    SCOPED_TRACE(c.text);
    const auto range = parseAddressRange(c.text);
    ASSERT_EQ(range.has_value(), c.valid);
    if (!range) continue;
    EXPECT_TRUE(range->contains(ip(c.inside)));
    EXPECT_FALSE(range->contains(ip(c.outside)));
  }
}

class ConnectionTableTest : public ::testing::Test {
 protected:
  ConnectionTableTest() {
    limits.maxPerAddress = 3;
    limits.maxUnfinishedPerAddress = 2;
    limits.headTimeout = 15s;
    limits.idleTimeout = 90s;
    limits.writeTimeout = 30s;
  }
  // Admits a connection that records its closing; 0 when refused.
  ConnectionTable::Id admit(const std::string& key, Admission expected = Admission::admitted) {
    ConnectionTable::Id id = 0;
    auto self = std::make_shared<ConnectionTable::Id>(0);
    EXPECT_EQ(table.admit(
                  key, [this, self] { closed.insert(*self); }, now, id),
              expected);
    *self = id;
    return id;
  }
  Limits limits;
  ConnectionTable table{limits};
  TimePoint now{std::chrono::hours(1000)};
  std::set<ConnectionTable::Id> closed;
};

TEST_F(ConnectionTableTest, OneAddressHasACapAndASmallerOneWhileItsHeadsAreUnfinished) {
  const auto a = admit("203.0.113.7");
  const auto b = admit("203.0.113.7");
  admit("203.0.113.7", Admission::refusedUnfinished);
  table.setPhase(a, Phase::computer, now);
  admit("203.0.113.7");
  admit("203.0.113.7", Admission::refusedPerAddress);
  admit("198.51.100.1");  // another address is not held up
  // A trusted proxy (no key) answers only to the total.
  for (int i = 0; i < 5; ++i) admit("");
  EXPECT_EQ(table.size(), 9u);
  table.release(b);
  admit("203.0.113.7");
}

TEST_F(ConnectionTableTest, AFullNodeClosesTheOldestIdleAnonymousConnectionForANewOne) {
  table.setCapacity(4);
  const auto used = admit("a");  // a computer that has answered a watch: kept
  table.setPhase(used, Phase::computer, now);
  table.used(used);
  now += 1s;
  const auto busy = admit("b");  // a watch's request in progress: kept
  table.setPhase(busy, Phase::busy, now);
  now += 1s;
  const auto quiet = admit("c");  // anonymous, idle since its start
  table.setPhase(quiet, Phase::computer, now);
  now += 1s;
  const auto talker = admit("d");  // anonymous but heard from lately
  table.setPhase(talker, Phase::computer, now - 1s);
  now += 1s;
  table.heard(talker, now);
  admit("e");
  EXPECT_EQ(closed, std::set<ConnectionTable::Id>{quiet});
  EXPECT_EQ(table.evicted(), 1u);
  now += 1s;
  const auto f = admit("f");  // "d" and "e" have been idle as long; "d" came first
  EXPECT_EQ(closed, (std::set<ConnectionTable::Id>{quiet, talker}));
  // Nobody left to close: the newcomer is refused.
  table.writing(f - 1, true, now);
  table.writing(f, true, now);
  admit("g", Admission::refusedFull);
  EXPECT_EQ(table.size(), 4u);
}

TEST_F(ConnectionTableTest, DeadlinesFollowThePhase) {
  const auto head = admit("a");
  const auto idle = admit("b");
  table.setPhase(idle, Phase::computer, now);
  const auto talking = admit("c");
  table.setPhase(talking, Phase::computer, now);
  const auto busy = admit("d");
  table.setPhase(busy, Phase::busy, now);
  const auto stalled = admit("e");
  table.setPhase(stalled, Phase::busy, now);
  table.writing(stalled, true, now);
  const auto waiting = admit("f");
  table.setPhase(waiting, Phase::waiting, now + 10s);

  EXPECT_EQ(table.sweep(now + 14s), 0u);
  EXPECT_EQ(table.sweep(now + 15s), 1u);  // the unfinished head
  EXPECT_TRUE(closed.contains(head));
  EXPECT_EQ(table.sweep(now + 25s), 1u);  // the kept-alive connection, 15 s after its last answer
  EXPECT_TRUE(closed.contains(waiting));
  EXPECT_EQ(table.sweep(now + 30s), 1u);  // the write nobody reads
  EXPECT_TRUE(closed.contains(stalled));
  table.heard(talking, now + 60s);
  EXPECT_EQ(table.sweep(now + 90s), 1u);  // the silent computer
  EXPECT_TRUE(closed.contains(idle));
  EXPECT_EQ(table.sweep(now + 149s), 0u);
  EXPECT_EQ(table.sweep(now + 150s), 1u);
  EXPECT_EQ(table.sweep(now + std::chrono::hours(24)), 0u);  // a watch's request: the hub's deadline answers it
  EXPECT_FALSE(closed.contains(busy));
  EXPECT_EQ(table.size(), 1u);
}

}  // namespace
}  // namespace kestrova::relay_service
