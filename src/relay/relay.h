#pragma once
// The internet relay: one WebSocket from this computer to the relay service, over which the relay hands down the
// watch's requests ({"id","p","m"}) and takes back the replies ({"id","b"}), matched by "id". Each request goes
// through the same router as a local one, so a long poll through the relay holds up nothing else. The relay also
// hears about this computer ("/announce" at start, on every open and every 300 s) and hands out pairing codes
// ("/code").
//
// Public API (the menu and the onboarding window use these):
//   Relay::shared()       the program's relay (installed by the shell).
//   state()               off (no relay address, or one that was refused) / goingOnline / online, for the menu row:
//                         "Wi-Fi only" / "Going online…" / "Online: your watch finds this Mac anywhere".
//   refusal()             why a configured address is not used (the start-up line says "relay refused").
//   pairingCode(done)     asks the relay for a pairing code; done(code) on the loop thread, nothing when there is no
//                         relay, no answer within 10 s, or an answer without a "code".
//   Relay::askToPair()    puts the pairing question on screen (PairingQuestion::shared(), which the desktop gives a
//                         panel); done(true) for "Allow", false for "Don't Allow", a newer question or 60 s.
//
// Link states: off (no base) -> connecting (a socket, not yet heard from) -> open (connected) -> waiting (no socket;
// reconnects after 1, 2, 4 ... 30 s, each wait drawn between half and all of that, so that computers a relay node
// dropped together do not come back together; back to 1 s once a socket opens or a message arrives). Everything runs on
// the loop thread; the key is never printed.

#include "platform/main_loop.h"
#include "relay/relay_address.h"
#include "relay/relay_transport.h"
#include "server/server.h"

#include <boost/json/object.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

class Relay {
 public:
  enum class State { off, goingOnline, online };

  // The router every relayed request goes through (the server's request()).
  using Router = std::function<void(std::string_view method, std::string_view target, Server::Reply reply)>;
  using Answer = std::optional<boost::json::object>;

  struct Settings {
    std::string base;    // the relay's base address as configured; empty: off
    std::string caFile;  // an extra CA to trust (a self-hosted relay, tests)
    bool log = false;    // one line on standard error per relayed request
    // KESTROVA_RELAY, KESTROVA_RELAY_CA and whether KESTROVA_RELAY_LOG is set (even empty).
    static Settings fromEnvironment();
  };

  static constexpr double pingInterval = 25.0;
  static constexpr double announceInterval = 300.0;
  static constexpr double postTimeout = 10.0;
  static constexpr double firstRetry = 1.0;
  static constexpr double longestRetry = 30.0;
  static constexpr std::string_view pingMessage = R"({"ping":1})";
  // A dead path (a changed network, an expired NAT entry, a relay gone) sends nothing: after this long without a
  // word the relay is pinged, and without an answer by silenceLimit the link is dropped and made again.
  static constexpr double idleBeforePing = 30.0;
  static constexpr double silenceLimit = 60.0;
  // Relayed requests running at once (long polls count); more get an error reply at once.
  static constexpr int maxRunning = 64;

  // `transport` null: Beast on the loop's io_context. `key` empty: the program's shared key.
  Relay(MainLoop& loop, Router router, Settings settings, std::unique_ptr<RelayTransport> transport = nullptr,
        std::function<std::string()> key = {});
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Connects, starts the 25 s ping and the 300 s announcement, and announces at once. Once only; nothing when
  // off. A refused address is told in one line through `notice`.
  void start();
  // The shared key was replaced: the channel named by the old key is left and the new key's channel opened.
  void keyChanged();

  State state() const;
  // The base in use ("https://relay.example"); empty when off or refused.
  const std::string& base() const { return base_.base; }
  const std::string& refusal() const { return base_.refusal; }
  // This computer's channel: base + "/m/" + key. Absent without a base. Holds the key: never print it.
  std::optional<std::string> address() const;
  // The browser remote on the relay, "https://relay.example/app/", with the key in the fragment when `withKey`;
  // empty when off (or, with the key, while the key is not known). Holds the key: never print it with the key.
  std::string pageLink(bool withKey) const;
  // "relay on (https://relay.example)", "relay off" or "relay refused", for the start-up line.
  std::string summary() const;

  void announce();
  void pairingCode(std::function<void(std::optional<std::string> code)> done);
  // POSTs `body` to base + path; done(the answer when it is a JSON object) on the loop thread, within 10 s.
  void post(std::string_view path, const boost::json::object& body, std::function<void(Answer)> done);

  // The watch's pairing question (see above).
  static void askToPair(std::string watch, std::function<void(bool ok)> done);

  // The program's instance (installed by the shell).
  static Relay& shared();
  static void install(Relay* relay);
  // The shared key (`Relay.key`).
  static const std::string& key();

  // Seams. Where the relay log lines go (default: standard error).
  std::function<void(std::string_view line)> log;
  // Where the one line about a refused address goes (default: standard error).
  std::function<void(std::string_view line)> notice;
  // The time-zone identifier and the computer's name (defaults: the system's).
  std::function<std::string()> timeZone;
  std::function<std::string()> computerName;
  // The share of the back-off actually waited, in [0.5, 1] (default: drawn at random each time).
  std::function<double()> jitter;

  // ---- Fields, in the order of the relay's table ----
  bool connected = false;  // open and heard from
  double retry = firstRetry;

  // Whether a socket is open or being opened (the relay's "task").
  bool hasTask() const { return static_cast<bool>(task_); }

 private:
  void connect();
  void opened(std::uint64_t id);
  void received(std::uint64_t id, const std::string* text);
  void handle(const std::string& text, const std::shared_ptr<RelaySocket>& socket);
  void dropped(std::uint64_t id);
  void ping();
  void watch();
  void heard();
  const std::string& sharedKey() const;

  MainLoop& loop_;
  Router router_;
  Settings settings_;
  RelayBase base_;
  std::unique_ptr<RelayTransport> transport_;
  std::function<std::string()> keySource_;
  mutable std::optional<std::string> key_;
  bool started_ = false;
  std::shared_ptr<RelaySocket> task_;
  std::uint64_t taskId_ = 0;  // names the current socket; events of any other are stale
  std::uint64_t lastId_ = 0;
  std::optional<Repeating> pinger_;
  std::optional<Repeating> announcer_;
  std::optional<Repeating> watchdog_;
  double lastHeard_ = 0;
  bool pinged_ = false;
  int running_ = 0;
  Lifetime lifetime_;  // last: late network completions and timers do nothing once the relay is gone
};

}  // namespace kestrova
