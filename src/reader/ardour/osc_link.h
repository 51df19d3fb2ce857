#pragma once
// The live line to Ardour's OSC server: a UDP socket on the loop, bound to loopback, that registers as a surface
// (button feedback for tracks and buses, and the global feedback that names the snapshot on every save), asks
// for the strip list, and feeds what comes back into an OscState. Only datagrams from Ardour's own address
// count, at most kMaxPerTurn are taken per loop turn, and no datagram is larger than kMaxDatagram.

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

  explicit OscLink(MainLoop& loop);
  ~OscLink();
  OscLink(const OscLink&) = delete;
  OscLink& operator=(const OscLink&) = delete;

  // Talks to Ardour's OSC server on loopback `port`; false when no socket could be opened.
  bool open(int port);
  void close();
  bool isOpen() const { return socket_.is_open(); }
  int port() const { return ardourPort_; }
  // Asks for the strip list again (it also tells whether Ardour still answers).
  void refresh();

  const OscState& state() const { return state_; }
  std::function<void()> onStrips;  // the strip list or a strip's state changed
  std::function<void()> onSaved;   // Ardour saved the session

 private:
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
  OscState state_;
  Lifetime lifetime_;
};

}  // namespace kestrova::ardour
