/*
 * Checks how one IPv4 address is picked from a list of interfaces, and how the interface of the
 * default route is read from a routing table's text. The route's interface name is the kind of
 * value the choice takes as its preference. Both work on literals here, so the results don't
 * depend on the network of the machine running the tests.
 */
#include "server/local_address.h"

#include <gtest/gtest.h>

namespace kestrova {
namespace {

InterfaceAddress v4(std::string name, std::string address, bool up = true) {
  return InterfaceAddress{std::move(name), up, true, std::move(address)};
}

TEST(LocalAddress, PreferredInterfaceWinsOverEarlierOnes) {
  const std::vector<InterfaceAddress> list = {v4("lo", "127.0.0.1"), v4("enp2s0", "10.0.0.2"),
                                              v4("wlp3s0", "192.168.1.20")};
  EXPECT_EQ(chooseIPv4(list, "wlp3s0"), "192.168.1.20");
  // With no preference, or one that is not in the list, the first usable entry wins; `lo` is
  // passed over.
  EXPECT_EQ(chooseIPv4(list, ""), "10.0.0.2");
  EXPECT_EQ(chooseIPv4(list, "docker0"), "10.0.0.2");
}

TEST(LocalAddress, OnlyUpPhysicalIPv4Entries) {
  InterfaceAddress v6{"eth0", true, false, "fe80::1"};
  // `tun0` is up, has an IPv4 address and is preferred, yet is refused: preference does not
  // override the physical-name check.
  EXPECT_EQ(chooseIPv4({v6, v4("docker0", "172.17.0.1"), v4("br-1", "172.18.0.1"), v4("tun0", "10.8.0.1"),
                        v4("veth12", "10.1.1.1"), v4("eth1", "10.0.0.9", false), v4("lo", "127.0.0.1")},
                       "tun0"),
            std::nullopt);
  EXPECT_EQ(chooseIPv4({v4("eth0", ""), v4("eth1", "10.0.0.3")}, "eth0"), "10.0.0.3");
  EXPECT_EQ(chooseIPv4({}, "eth0"), std::nullopt);
}

TEST(LocalAddress, LaterAddressOfThePreferredInterfaceReplacesTheFirst) {
  EXPECT_EQ(chooseIPv4({v4("eth0", "10.0.0.1"), v4("eth0", "10.0.0.2"), v4("eth1", "10.0.0.3")}, "eth0"), "10.0.0.2");
  EXPECT_EQ(chooseIPv4({v4("en1", "10.0.0.2"), v4("en0", "192.168.1.20")}, "en0"), "192.168.1.20");
  EXPECT_EQ(chooseIPv4({v4("en1", "10.0.0.2")}, "en0"), "10.0.0.2");
}

TEST(LocalAddress, DefaultRouteInterface) {
  // Both wireless and wired rows have destination zero. The first is taken although its metric is
  // 600 against 100, so metrics play no part.
  const char* table =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "docker0\t000011AC\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\n"
      "wlp3s0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
      "enp2s0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
  EXPECT_EQ(defaultRouteInterface(table), "wlp3s0");
  // Flags 0002 lack the lowest bit, which marks a route as up.
  EXPECT_EQ(defaultRouteInterface("Iface\tDestination\tGateway\tFlags\neth0\t00000000\t0100000A\t0002\n"), "");
  EXPECT_EQ(defaultRouteInterface(""), "");
  EXPECT_EQ(defaultRouteInterface("header\ngarbage\n\n"), "");
}

TEST(LocalAddress, PhysicalNames) {
  for (const char* name : {"en0", "enp3s0", "eth0", "wlan0", "wlp2s0"}) EXPECT_TRUE(isPhysicalInterface(name));
  for (const char* name : {"lo", "docker0", "br0", "virbr0", "tun0", "wg0", "veth1", "e"}) {
    EXPECT_FALSE(isPhysicalInterface(name)) << name;
  }
}

}  // namespace
}  // namespace kestrova
