// What watches and computers send the relay service as JSON. The first byte picks where the rest goes: the
// body of POST /announce, /code or /pair, or a computer's reply on its WebSocket to a request it was sent. Every
// request is answered exactly once with a JSON body, and a reply is taken only when it names the request's id.

#include "fuzz_check.h"
#include "relay_service/clock.h"
#include "relay_service/hub.h"
#include "relay_service/limits.h"
#include "relay_service/memory_store.h"
#include "relay_service/metrics.h"
#include "relay_service/routes.h"

#include <boost/json/parse.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace kestrova::relay_service;
namespace fuzz = kestrova::fuzz;

struct Computer final : ComputerLink {
  void send(std::string text) override { sent.push_back(std::move(text)); }
  void replace() override {}
  void expectReplies(bool) override {}
  std::vector<std::string> sent;
};

void checkJsonBody(const WatchReply& reply) {
  boost::system::error_code error;
  const boost::json::value body = boost::json::parse(reply.body, error);
  fuzz::check(!error && body.is_object(), "reply body is not a JSON object", reply.body);
}

void postBody(Routes& routes, std::string_view path, std::string_view body) {
  int answers = 0;
  Request request;
  request.method = "POST";
  request.target = std::string(path);
  request.body = std::string(body);
  request.address = boost::asio::ip::make_address("192.0.2.7");
  routes.handle(request, [&](WatchReply reply) {
    ++answers;
    fuzz::check(reply.status == 200 || reply.status == 400 || reply.status == 503, "unexpected status");
    checkJsonBody(reply);
  });
  fuzz::check(answers == 1, "a request was not answered exactly once");
}

void computerReply(std::string_view text) {
  std::optional<WatchReply> answered;
  int answers = 0;
  // After the answer's place, so that whatever the hub still answers when it goes finds that place alive.
  SystemClock clock;
  Limits limits;
  Metrics metrics;
  Hub hub(clock, limits, metrics, nullptr, nullptr);
  auto computer = std::make_shared<Computer>();
  hub.attach("channel", computer);
  hub.forward("channel", "GET", "/state", std::chrono::seconds(10), [&](WatchReply reply) {
    ++answers;
    answered = std::move(reply);
  });
  fuzz::check(computer->sent.size() == 1, "the request was not sent down");
  const std::int64_t id = boost::json::parse(computer->sent[0]).at("id").to_number<std::int64_t>();

  const bool took = hub.fromComputer("channel", computer.get(), text);
  fuzz::check(took == (answers == 1) && answers <= 1, "taking a reply and answering the watch disagree");
  if (took) {
    const boost::json::value message = boost::json::parse(text);
    fuzz::check(message.at("id").to_number<std::int64_t>() == id, "a reply to another id was taken");
    fuzz::check(answered->body == std::string_view(message.at("b").get_string()), "reply body changed");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 4 == 3) {
    computerReply(rest);
    return 0;
  }
  // Fresh per input, so that rate limits and stored codes never stand between the input and the parser.
  SystemClock clock;
  Limits limits;
  Metrics metrics;
  Hub hub(clock, limits, metrics, nullptr, nullptr);
  MemoryStore store(clock, limits);
  Routes routes(clock, limits, metrics, hub, store, nullptr);
  switch (data[0] % 4) {
    case 0:
      postBody(routes, "/announce", rest);
      break;
    case 1:
      postBody(routes, "/code", rest);
      break;
    default:
      postBody(routes, "/pair", rest);
      break;
  }
  return 0;
}
