#include "reader/ardour/osc_link.h"

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include <boost/asio/ip/address_v4.hpp>

#include <lo/lo_lowlevel.h>

namespace kestrova::ardour {

namespace {

// An argument's value. liblo points into the message, where values are only four-byte aligned: read as bytes, not
// through the union (whose alignment is eight).
template <class T>
T argumentAs(const lo_arg* argument) {
  T value;
  std::memcpy(&value, static_cast<const void*>(argument), sizeof value);
  return value;
}

// Strip types: audio and MIDI tracks, audio and MIDI buses, and VCAs (16), the channels Ardour's Mackie surface
// shows (foldback buses, 128, it does not). Feedback: strip buttons and names (1), a heartbeat each second (8), and
// the global values, whose /session_name comes again on every save (16).
constexpr int kStripTypes = 1 | 2 | 4 | 8 | 16;
constexpr int kFeedback = 1 | 8 | 16;
constexpr double kRegisterEvery = 1.0;   // while Ardour is silent
constexpr double kListAgainAfter = 5.0;  // a list asked for and not seen (lost, or Ardour was busy)
constexpr double kSlack = 0.001;         // a repeating timer may fire a hair early

}  // namespace

OscLink::OscLink(MainLoop& loop) : loop_(loop), socket_(loop.io()) {}

boost::asio::ip::address_v4 OscLink::ownHost(long pid) {
  constexpr long kValues = 155;  // 100 to 254: three digits each
  const auto n = static_cast<unsigned long>(pid) % static_cast<unsigned long>(kValues * kValues * kValues);
  return boost::asio::ip::address_v4(boost::asio::ip::address_v4::bytes_type{
      127, static_cast<unsigned char>(100 + n / (kValues * kValues)),
      static_cast<unsigned char>(100 + n / kValues % kValues), static_cast<unsigned char>(100 + n % kValues)});
}

OscLink::~OscLink() { close(); }

bool OscLink::openSocket() {
  boost::system::error_code ec;
  if (socket_.is_open()) socket_.close(ec);
  // Any 127.x.y.z reaches this machine; 127.0.0.1 when our own cannot be had.
  for (const auto& host : {ownHost(::getpid()), boost::asio::ip::address_v4::loopback()}) {
    ec = {};
    socket_.open(boost::asio::ip::udp::v4(), ec);
    if (!ec) socket_.bind({host, 0}, ec);
    if (!ec) break;
    boost::system::error_code ignored;
    socket_.close(ignored);
  }
  if (!socket_.is_open()) return false;
  // Registering makes Ardour send every strip's state at once: room for that burst.
  socket_.set_option(boost::asio::socket_base::receive_buffer_size(1 << 20), ec);
  receive();
  return true;
}

bool OscLink::open(int port) {
  close();  // forgets what the last server said
  ardour_ = {boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)};
  ardourPort_ = port;
  confirmed_ = true;
  unanswered_ = 0;
  if (!openSocket()) return false;
  registerSurface();
  retry();
  return true;
}

void OscLink::confirm(int port) {
  if (!socket_.is_open() || port != ardourPort_) {
    open(port);
    return;
  }
  if (std::exchange(confirmed_, true) || live_) return;
  registered_ = -1e300;  // at once: the wait was for the look
  retry();
}

void OscLink::withdraw() { confirmed_ = false; }

void OscLink::close() {
  state_ = {};  // what the Ardour it followed said (its strips, its session) is no one's now
  live_ = false;
  confirmed_ = false;
  if (!socket_.is_open()) return;
  boost::system::error_code ec;
  socket_.close(ec);
}

std::string OscLink::localAddress() const {
  boost::system::error_code ec;
  const auto local = socket_.local_endpoint(ec);
  if (ec) return {};
  return local.address().to_string() + ":" + std::to_string(local.port());
}

void OscLink::registerSurface() {
  boost::system::error_code ec;
  const auto local = socket_.local_endpoint(ec);
  if (ec) return;
  // bank size 0 (every strip), strip types, feedback, fader mode, send and plugin page sizes, reply port.
  send("/set_surface", {0, kStripTypes, kFeedback, 0, 0, 0, local.port()});
  send("/strip/list");
  registered_ = loop_.now();
  ++unanswered_;
}

void OscLink::refresh() {
  if (!socket_.is_open() || !live_ || !state_.strips().empty()) return;
  send("/strip/list");
  registered_ = loop_.now();
}

void OscLink::check() {
  if (!socket_.is_open()) return;
  const double now = loop_.now();
  if (live_ && now - heard_ > kSilentAfter) {
    // Ardour closed its session, quit or hangs: its strips are no longer known, the session file is. Its next
    // OSC server may be on another port, and this one may be another Ardour's by then: no registration before a
    // look at the process has seen it hold the port.
    live_ = false;
    confirmed_ = false;
    state_.forgetStrips();
    if (onStrips) onStrips();
    if (onSilent) onSilent();
  }
  if (live_) {
    if (state_.strips().empty() && now - registered_ + kSlack >= kListAgainAfter) {
      send("/strip/list");
      registered_ = now;
    }
    return;
  }
  retry();
}

void OscLink::retry() {
  if (!socket_.is_open() || live_ || !confirmed_) return;
  const double now = loop_.now();
  if (now - registered_ + kSlack >= kRegisterEvery) {
    // Ardour keeps what it knew of a surface by its address: after registrations that went unanswered, a new
    // socket is a new surface to it.
    if (unanswered_ >= kReopenAfter) {
      unanswered_ = 0;
      if (!openSocket()) return;
    }
    registerSurface();
  }
  if (retrying_) return;
  retrying_ = true;
  loop_.after(kRegisterEvery, lifetime_.guard([this] {
    retrying_ = false;
    retry();
  }));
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
                               if (from_ == ardour_) {
                                 heard_ = loop_.now();
                                 unanswered_ = 0;
                                 const bool back = !std::exchange(live_, true);
                                 if (back && onLive) onLive();
                                 handle(size);
                               }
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
        args.emplace_back(static_cast<std::int64_t>(argumentAs<std::int32_t>(argv[i])));
        break;
      case LO_INT64:
        args.emplace_back(argumentAs<std::int64_t>(argv[i]));
        break;
      case LO_FLOAT:
        args.emplace_back(static_cast<double>(argumentAs<float>(argv[i])));
        break;
      case LO_DOUBLE:
        args.emplace_back(argumentAs<double>(argv[i]));
        break;
      case LO_STRING:
      case LO_SYMBOL:
        args.emplace_back(std::string(reinterpret_cast<const char*>(argv[i])));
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
    case OscState::Effect::session:
      // Not registering at once when Ardour closes its session: a registration reaching its OSC server while it is
      // being torn down makes Ardour 7.3 crash. Silence (kSilentAfter) starts the registrations.
      if (onSession) onSession();
      break;
    case OscState::Effect::none:
      break;
  }
}

}  // namespace kestrova::ardour
