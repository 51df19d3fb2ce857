#include "reader/ardour/osc_link.h"

#include <boost/asio/ip/address_v4.hpp>

#include <lo/lo_lowlevel.h>

namespace kestrova::ardour {

namespace {

// Strip types: audio and MIDI tracks, audio and MIDI buses. Feedback: strip buttons and names (1) and the
// global values, whose /session_name comes again on every save (16).
constexpr int kStripTypes = 1 | 2 | 4 | 8;
constexpr int kFeedback = 1 | 16;

}  // namespace

OscLink::OscLink(MainLoop& loop) : loop_(loop), socket_(loop.io()) {}

OscLink::~OscLink() { close(); }

bool OscLink::open(int port) {
  close();
  boost::system::error_code ec;
  const auto loopback = boost::asio::ip::address_v4::loopback();
  socket_.open(boost::asio::ip::udp::v4(), ec);
  if (!ec) socket_.bind({loopback, 0}, ec);
  if (ec) {
    socket_.close(ec);
    return false;
  }
  // Registering makes Ardour send every strip's state at once: room for that burst.
  socket_.set_option(boost::asio::socket_base::receive_buffer_size(1 << 20), ec);
  ardour_ = {loopback, static_cast<unsigned short>(port)};
  ardourPort_ = port;
  state_ = {};
  receive();
  // bank size 0 (every strip), strip types, feedback, fader mode, send and plugin page sizes, reply port.
  send("/set_surface", {0, kStripTypes, kFeedback, 0, 0, 0, socket_.local_endpoint().port()});
  refresh();
  return true;
}

void OscLink::close() {
  if (!socket_.is_open()) return;
  boost::system::error_code ec;
  socket_.close(ec);
}

void OscLink::refresh() {
  if (!socket_.is_open()) return;
  send("/strip/list");
}

void OscLink::send(const char* path, const std::vector<int>& ints) {
  lo_message message = lo_message_new();
  for (int i : ints) lo_message_add_int32(message, i);
  std::size_t size = 0;
  void* bytes = lo_message_serialise(message, path, nullptr, &size);
  lo_message_free(message);
  if (!bytes) return;
  boost::system::error_code ec;
  socket_.send_to(boost::asio::buffer(bytes, size), ardour_, 0, ec);  // a datagram to loopback does not block
  std::free(bytes);
}

void OscLink::receive() {
  socket_.async_receive_from(boost::asio::buffer(buffer_), from_,
                             lifetime_.guard([this](const boost::system::error_code& ec, std::size_t size) {
                               if (ec) return;  // closed
                               if (from_ == ardour_) handle(size);
                               // A flood must not hold the loop: after a full turn's share, continue later.
                               if (++takenThisTurn_ >= kMaxPerTurn) {
                                 takenThisTurn_ = 0;
                                 loop_.post(lifetime_.guard([this] {
                                   if (socket_.is_open()) receive();
                                 }));
                                 return;
                               }
                               receive();
                             }));
}

void OscLink::handle(std::size_t size) {
  // A bundle from Ardour would start with "#bundle"; it sends plain messages, so only those are read.
  if (size == 0 || (buffer_[0] != '#' && buffer_[0] != '/')) return;
  const char* path = lo_get_path(buffer_.data(), static_cast<ssize_t>(size));
  int result = 0;
  lo_message message = lo_message_deserialise(buffer_.data(), size, &result);
  if (!message || !path) {
    if (message) lo_message_free(message);
    return;
  }
  const int argc = lo_message_get_argc(message);
  const char* types = lo_message_get_types(message);
  lo_arg** argv = lo_message_get_argv(message);
  std::vector<OscArg> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc && types && types[i]; ++i) {
    switch (types[i]) {
      case LO_INT32:
        args.emplace_back(static_cast<std::int64_t>(argv[i]->i));
        break;
      case LO_INT64:
        args.emplace_back(static_cast<std::int64_t>(argv[i]->h));
        break;
      case LO_FLOAT:
        args.emplace_back(static_cast<double>(argv[i]->f));
        break;
      case LO_DOUBLE:
        args.emplace_back(argv[i]->d);
        break;
      case LO_STRING:
      case LO_SYMBOL:
        args.emplace_back(std::string(&argv[i]->s));
        break;
      default:
        args.emplace_back(std::int64_t{0});
        break;
    }
  }
  const std::string p(path);
  lo_message_free(message);
  switch (state_.apply(p, args)) {
    case OscState::Effect::strips:
      if (onStrips) onStrips();
      break;
    case OscState::Effect::listStale:
      send("/strip/list");
      break;
    case OscState::Effect::saved:
      if (onSaved) onSaved();
      break;
    case OscState::Effect::none:
      break;
  }
}

}  // namespace kestrova::ardour
