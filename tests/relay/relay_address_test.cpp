// Which relay addresses are used, and the addresses made from them.

#include "relay/relay_address.h"

#include <gtest/gtest.h>

namespace kestrova {
namespace {

TEST(RelayAddress, ConfiguredBases) {
  struct Case {
    const char* configured;
    const char* base;  // "" when not used
    bool refused;
  };
  const Case cases[] = {
      {"", "", false},
      {"   ", "", false},
      {"https://relay.example.com", "https://relay.example.com", false},
      {"https://relay.example.com/", "https://relay.example.com", false},
      {"https://relay.example.com:8443/kestrova//", "https://relay.example.com:8443/kestrova", false},
      {"HTTPS://Relay.Example.com", "HTTPS://Relay.Example.com", false},
      {"http://localhost:8080", "http://localhost:8080", false},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080", false},
      {"http://127.1.2.3", "http://127.1.2.3", false},
      {"http://[::1]:8080", "http://[::1]:8080", false},
      {"http://relay.example.com", "", true},
      {"http://192.168.1.5:8080", "", true},
      {"http://localhost.example.com", "", true},
      {"http://[::ffff:10.0.0.1]", "", true},
      {"ftp://relay.example.com", "", true},
      {"wss://relay.example.com", "", true},
      {"relay.example.com", "", true},
      {"https://", "", true},
      {"https://user:secret@relay.example.com", "", true},
      {"https://relay.example.com/?x=1", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    const RelayBase base = RelayBase::parse(c.configured);
    EXPECT_EQ(base.base, c.base);
    EXPECT_EQ(!base.refusal.empty(), c.refused);
  }
}

TEST(RelayAddress, TheRefusalOfPlainHttpSaysWhatToDo) {
  const RelayBase base = RelayBase::parse("http://relay.example.com");
  EXPECT_NE(base.refusal.find("http://relay.example.com"), std::string::npos);
  EXPECT_NE(base.refusal.find("https://"), std::string::npos);
}

TEST(RelayAddress, WebSocketAddressOfTheChannel) {
  const std::string key = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123456";
  EXPECT_EQ(webSocketUrl("https://relay.example.com", key, "Europe/Berlin"),
            "wss://relay.example.com/m/" + key + "/connect?tz=Europe/Berlin");
  EXPECT_EQ(webSocketUrl("http://127.0.0.1:9000/r", key, "Etc/GMT+1"),
            "ws://127.0.0.1:9000/r/m/" + key + "/connect?tz=Etc/GMT+1");
  EXPECT_EQ(encodeQueryValue("A b#c%d\xC3\xA9"), "A%20b%23c%25d%C3%A9");
}

TEST(RelayAddress, EndpointsForConnecting) {
  auto tls = relayEndpoint("wss://relay.example.com/m/k/connect?tz=Europe/Berlin");
  ASSERT_TRUE(tls);
  EXPECT_TRUE(tls->tls);
  EXPECT_EQ(tls->host, "relay.example.com");
  EXPECT_FALSE(tls->hostIsAddress);
  EXPECT_EQ(tls->port, "443");
  EXPECT_EQ(tls->hostHeader, "relay.example.com");
  EXPECT_EQ(tls->target, "/m/k/connect?tz=Europe/Berlin");

  auto v6 = relayEndpoint("http://[::1]:8080");
  ASSERT_TRUE(v6);
  EXPECT_FALSE(v6->tls);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_TRUE(v6->hostIsAddress);
  EXPECT_EQ(v6->port, "8080");
  EXPECT_EQ(v6->hostHeader, "[::1]:8080");
  EXPECT_EQ(v6->target, "/");

  EXPECT_FALSE(relayEndpoint("ftp://relay.example.com/x"));
  EXPECT_FALSE(relayEndpoint("not a url"));
}

}  // namespace
}  // namespace kestrova
