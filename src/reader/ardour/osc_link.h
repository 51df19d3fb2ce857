#pragma once
// The live line to Ardour's OSC server: a UDP socket on the loop, bound to loopback, that registers as a surface
// (button feedback for tracks and buses, the global feedback that names the snapshot on every save, and a
// heartbeat each second), asks for the strip list, and feeds what comes back into an OscState. Only datagrams from
// Ardour's own address count, at most kMaxPerTurn are taken per loop turn, and no datagram is larger than
// kMaxDatagram.
//
// Ardour forgets its surfaces when it closes a session (each session has its own OSC server, which may come back
// on another port, while the port it left may go to another Ardour). So a link that hears nothing for
// kSilentAfter registers again only once the reader has seen the followed Ardour hold the port again (confirm),
// then once a second until Ardour answers. The socket sits on a loopback address of this process's own: Ardour
// keeps one reply port per host and, when a host names another, rebuilds that host's surfaces; registering from
// 127.0.0.1 with a reply port would take the replies of every other OSC surface on this machine, and two programs
// sharing an address would take each other's.

#include <array>
#include <functional>
#include <memory>

#include <boost/asio/ip/udp.hpp>

#include "platform/main_loop.h"
#include "reader/ardour/osc_state.h"

namespace kestrova::ardour {

class OscLink {
 public:
  static constexpr std::size_t kMaxDatagram = 8192;
  static constexpr int kMaxPerTurn = 256;
  static constexpr double kSilentAfter = 2.5;  // three heartbeats missed
  // Registrations in a row Ardour left unanswered before the link starts over on a new socket.
  static constexpr int kReopenAfter = 3;

  explicit OscLink(MainLoop& loop);
  ~OscLink();
  OscLink(const OscLink&) = delete;
  OscLink& operator=(const OscLink&) = delete;

  // Talks to Ardour's OSC server on loopback `port`, which the followed Ardour was just seen to hold; false when
  // no socket could be opened.
  bool open(int port);
  // The followed Ardour was seen to hold `port` again: while silent, registering there reaches it. Another port
  // starts over on it.
  void confirm(int port);
  // The followed Ardour holds no OSC port now (between sessions, or OSC off): nothing is sent until one is seen.
  void withdraw();
  void close();
  bool isOpen() const { return socket_.is_open(); }
  int port() const { return ardourPort_; }
  // Asks for the strip list when none is known.
  void refresh();
  // Once a second: notices silence and registers again.
  void check();
  // Heard from Ardour within kSilentAfter.
  bool live() const { return live_; }
  // Silent, and the followed Ardour not seen to hold the port since: nothing is sent.
  bool waitingForPort() const { return !socket_.is_open() || (!live_ && !confirmed_); }
  std::string localAddress() const;

  const OscState& state() const { return state_; }
  std::function<void()> onStrips;   // the strip list or a strip's state changed (or the strips were dropped)
  std::function<void()> onSaved;    // Ardour saved the session
  std::function<void()> onSession;  // Ardour named another session, or none
  std::function<void()> onLive;     // Ardour answers again after silence (or for the first time)
  std::function<void()> onSilent;   // Ardour stopped answering: its port is to be looked at again

  // This process's own loopback address for `pid`: 127.x.y.z with each of x, y, z from 100 to 254, so that no
  // two are alike and none contains another as text (Ardour compares hosts as text, by containment).
  static boost::asio::ip::address_v4 ownHost(long pid);

 private:
  bool openSocket();
  void registerSurface();
  // Registers again every kRegisterEvery while Ardour is silent.
  void retry();
  void send(const char* path, const std::vector<int>& ints = {});
  void receive();
  void handle(std::size_t size);

  MainLoop& loop_;
  boost::asio::ip::udp::socket socket_;
  boost::asio::ip::udp::endpoint ardour_;
  boost::asio::ip::udp::endpoint from_;
  std::array<char, kMaxDatagram> buffer_{};
  int ardourPort_ = 0;
  int takenThisTurn_ = 0;
  double heard_ = 0;
  double registered_ = 0;
  int unanswered_ = 0;
  bool live_ = false;
  bool confirmed_ = false;  // the followed Ardour was seen to hold ardourPort_ since it last fell silent
  bool retrying_ = false;
  OscState state_;
  Lifetime lifetime_;
};

}  // namespace kestrova::ardour
