// What one relay node hears from the others on the Redis bus. The first byte picks the channel the rest arrives
// on: this node's replies, the arrivals of computers, the requests for a computer connected here; the rest is a
// header (a JSON object) and a body, sealed as another node of the cluster would, so that what a node makes of
// any content gets fuzzed. With the first byte 3, the rest arrives as it is: nothing anyone could write without
// the cluster's secret is accepted. Each message does bounded work: at most one request down the computer's
// connection, at most one message back on the bus, and every message that goes out has a JSON header.

#include "fuzz_check.h"
#include "relay_service/bus_seal.h"
#include "relay_service/clock.h"
#include "relay_service/cluster_keys.h"
#include "relay_service/hub.h"
#include "relay_service/limits.h"
#include "relay_service/message_bus.h"
#include "relay_service/metrics.h"

#include <boost/json.hpp>

#include <algorithm>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace kestrova::relay_service;
namespace fuzz = kestrova::fuzz;

struct Bus final : MessageBus {
  bool up() const override { return true; }
  void publish(const std::string&, const std::string& message,
               std::function<void(std::optional<long long>)> done) override {
    published.push_back(message);
    if (done) done(1);
  }
  void subscribe(const std::string&) override {}
  void unsubscribe(const std::string&) override {}
  void next(const std::string&, std::function<void(std::optional<long long>)> done) override { done(++counter); }
  std::vector<std::string> published;
  long long counter = 0;
};

struct Computer final : ComputerLink {
  void send(std::string text) override { sent.push_back(std::move(text)); }
  void replace() override { ++replaced; }
  void expectReplies(bool) override {}
  std::vector<std::string> sent;
  int replaced = 0;
};

void checkObject(const std::string& text, const char* what) {
  boost::system::error_code error;
  const boost::json::value value = boost::json::parse(text, error);
  fuzz::check(!error && value.is_object(), what, text);
}

const ClusterKeys& keys() {
  static const ClusterKeys k = [] {
    std::string error;
    return *ClusterKeys::derive("fuzzing-secret-fuzzing-secret-fuzzing-secret", error);
  }();
  return k;
}

void checkHeader(const std::string& text, const char* what) { checkObject(text.substr(0, text.find('\n')), what); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  int answers = 0;
  SystemClock clock;
  Limits limits;
  Metrics metrics;
  Bus bus;
  auto computer = std::make_shared<Computer>();
  Hub hub(clock, limits, metrics, &bus, &keys());
  hub.start();
  hub.attach("chan", computer);
  // One request waiting here, for the replies and arrivals to act on.
  hub.forward("chan", "GET", "/state", std::chrono::seconds(10), [&](WatchReply) { ++answers; });
  const std::size_t sentBefore = computer->sent.size();
  bus.published.clear();

  const std::string channels[] = {"kestrova-relay:n:" + hub.node(), "kestrova-relay:online", "kestrova-relay:m:chan",
                                  "kestrova-relay:m:chan"};
  const std::string& channel = channels[data[0] % 4];
  if (data[0] % 4 == 3) {
    bus.onMessage(channel, input);
    fuzz::check(metrics.busRejected == 1, "a message nobody sealed was accepted", input);
  } else {
    const std::size_t cut = std::min(input.find('\n'), input.size());
    boost::system::error_code error;
    boost::json::value header = boost::json::parse(std::string_view(input).substr(0, cut), error);
    BusSeal other(keys(), "other-node", clock);
    const auto sealed = other.seal(channel, !error && header.is_object() ? header.as_object() : boost::json::object{},
                                   std::string_view(input).substr(std::min(cut + 1, input.size())));
    if (sealed) bus.onMessage(channel, *sealed);
  }

  fuzz::check(computer->sent.size() - sentBefore <= 1, "one bus message sent more than one request down");
  fuzz::check(computer->replaced <= 1, "one arrival replaced a connection twice");
  fuzz::check(answers <= 1, "a request was answered twice");
  for (std::size_t i = sentBefore; i < computer->sent.size(); ++i) checkObject(computer->sent[i], "request down");
  // An arrival may send the waiting request again and say where; anything else answers once at most.
  fuzz::check(bus.published.size() <= 2, "one bus message caused a burst on the bus");
  for (const std::string& text : bus.published) checkHeader(text, "bus message");
  return 0;
}
