// What the relay sends down the computer's WebSocket: each input is one text message, handed to a live relay
// link through its socket events as the network would. A message is answered at most once, the answer names
// the request's id and carries valid UTF-8, and only a well-formed request reaches the router.

#include "fuzz_check.h"
#include "relay/fake_transport.h"
#include "relay/relay.h"

#include <boost/json/parse.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace {

using namespace kestrova;

struct Link {
  SimLoop loop;
  test::FakeTransport* transport = new test::FakeTransport(loop);
  std::string lastTarget;
  int routed = 0;
  std::unique_ptr<Relay> relay;

  Link() {
    relay = std::make_unique<Relay>(
        loop,
        [this](std::string_view, std::string_view target, Server::Reply reply) {
          ++routed;
          lastTarget = std::string(target);
          reply(target);  // the target comes back as the body, so the reply path sees the same bytes
        },
        Relay::Settings{"https://relay.example.com", "", false}, std::unique_ptr<RelayTransport>(transport),
        [] { return std::string("abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123456"); });
    relay->log = [](std::string_view) {};
    relay->notice = [](std::string_view) {};
    relay->start();
    fuzz::check(!transport->sockets.empty(), "no socket opened");
    transport->sockets.back()->events.opened();
    loop.runReady();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Link link;
  test::FakeSocket& socket = *link.transport->sockets.back();
  socket.sent.clear();
  link.routed = 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  socket.events.text(text);
  link.loop.runReady();

  fuzz::check(link.transport->sockets.size() == 1, "a message replaced the socket");
  fuzz::check(link.routed <= 1 && socket.sent.size() <= 1, "one message did more than one request's work");
  fuzz::check(socket.sent.size() == static_cast<std::size_t>(link.routed), "a request went unanswered");
  if (socket.sent.empty()) return 0;

  boost::system::error_code error;
  const boost::json::value reply = boost::json::parse(socket.sent.back(), error);
  fuzz::check(!error && reply.is_object(), "reply is not a JSON object", socket.sent.back());
  const boost::json::object& object = reply.get_object();
  const boost::json::value* id = object.if_contains("id");
  const boost::json::value* body = object.if_contains("b");
  fuzz::check(id && (id->is_int64() || id->is_uint64()), "reply without an integer id", socket.sent.back());
  fuzz::check(body && body->is_string(), "reply without a text body", socket.sent.back());
  fuzz::check(fuzz::validUtf8(body->get_string()), "reply body is not valid UTF-8");

  // The request that was answered is the one sent: same id, same target.
  const boost::json::value request = boost::json::parse(text, error);
  fuzz::check(!error && request.is_object(), "a request that does not parse was routed", text);
  fuzz::check(request.get_object().at("id") == *id, "reply id differs from the request's", text);
  fuzz::check(request.get_object().at("p").get_string() == link.lastTarget, "routed target differs", text);
  return 0;
}
