// The router: what each request path does, shared by the local listener and the relay.

#include "server/request_target.h"
#include "server/server.h"

#include "common/json_text.h"
#include "controller/controller.h"
#include "platform/pairing_question.h"
#include "surface/mcu.h"

#include <boost/json/object.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace kestrova {

namespace {

constexpr double kDefaultWait = 12.0;
constexpr double kShortestWait = 0.5;
constexpr double kLevelsWait = 0.12;

bool is(const std::string* value, std::string_view text) { return value && *value == text; }

// Track numbers beyond int name no track; clamping keeps them from wrapping onto a real one.
int clampToInt(std::int64_t value) {
  return static_cast<int>(
      std::clamp<std::int64_t>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

std::optional<std::int64_t> integer(const RequestTarget& target, std::string_view name) {
  const std::string* value = target.param(name);
  return value ? parseInteger(*value) : std::nullopt;
}

}  // namespace

bool Server::remember(const std::string& rid) {
  if (seen.contains(rid)) return false;
  seen.insert(rid);
  seenOrder.push_back(rid);
  if (seenOrder.size() > seenLimit) {
    seen.erase(seenOrder.front());
    seenOrder.pop_front();
  }
  return true;
}

void Server::defaultReply(const Reply& reply) {
  check();
  reply(stateDocument());
}

void Server::request(std::string_view method, std::string_view rawTarget, Reply reply) {
  const RequestTarget target = parseTarget(rawTarget);
  const std::string& path = target.path;
  const bool post = method == "POST";

  double wait = kDefaultWait;
  if (const std::string* text = target.param("wait")) wait = parseReal(*text).value_or(kDefaultWait);

  if (path != "/debug") lastWatch = loop_.now();

  if (post) {
    const std::string* rid = target.param("rid");
    if (rid && !rid->empty() && !remember(*rid)) return defaultReply(reply);
  }

  if (!(wait >= kShortestWait)) wait = kShortestWait;
  if (wait > kDefaultWait) wait = kDefaultWait;

  if (path == "/state") {
    check();
    const auto since = integer(target, "since");
    if (since && *since == version) {
      const double maxWait = is(target.param("levels"), "1") ? kLevelsWait : wait;
      waiters.push_back(Waiter{loop_.now(), maxWait, std::move(reply)});
      startTicker();
      return;
    }
    // check() just ran and nothing can have changed since: the state document is current.
    return reply(stateDocument());
  }
  if (path == "/project") {
    const auto since = integer(target, "since");
    if (since && *since == controller.projectVersion) {
      projectWaiters.push_back(Waiter{loop_.now(), wait, std::move(reply)});
      startTicker();
      return;
    }
    return reply(projectDocument());
  }
  if (path == "/debug") return reply(jsonPrettySorted(controller.debug()));
  if (path == "/pairask") {
    const std::string* watch = target.param("watch");
    return pairAsk(watch ? *watch : std::string("An Apple Watch"), std::move(reply));
  }

  if (post) {
    if (path == "/do") {
      if (const std::string* c = target.param("c")) controller.run(*c);
    } else if (path == "/jog") {
      if (const auto d = integer(target, "d")) controller.jog(*d);
    } else if (path == "/locate") {
      if (const auto bar = integer(target, "bar")) controller.locate(*bar);
    } else if (path == "/track") {
      const auto n = integer(target, "n");
      const std::string* action = target.param("a");
      if (n && action) {
        std::optional<bool> on;
        if (const std::string* text = target.param("on")) on = *text == "1";
        controller.track(clampToInt(*n), *action, on);
      }
    } else if (path == "/view") {
      const auto first = integer(target, "first");
      const auto last = integer(target, "last");
      if (first && last) controller.view(*first, *last);
    } else if (path == "/fader") {
      if (is(target.param("unity"), "1")) {
        controller.faderToUnity();
      } else if (const std::string* d = target.param("d")) {
        if (const auto by = parseReal(*d)) controller.faderBy(*by);
      }
    } else if (path == "/pan") {
      if (is(target.param("centre"), "1")) {
        controller.panToCentre();
      } else if (const auto d = integer(target, "d")) {
        controller.panBy(*d);
      }
    } else if (path == "/auto") {
      if (const std::string* m = target.param("m")) controller.automation(*m);
    } else if (path == "/tempo") {
      if (const auto d = integer(target, "d")) controller.tempoBy(*d);
    } else if (path == "/raw") {
      const std::string* hex = target.param("hex");
      const auto bytes = parseHexBytes(hex ? *hex : std::string());
      controller.mcu.sendRaw(bytes);
    }
  }
  defaultReply(reply);
}

void Server::pairAsk(std::string watch, Reply reply) {
  PairingQuestion& question = pairing_ ? *pairing_ : PairingQuestion::shared();
  question.askToPair(std::move(watch), [this, token = lifetime_.token(), reply = std::move(reply)](bool ok) {
    boost::json::object answer;
    const bool alive = !token.expired();
    answer["ok"] = ok && alive;
    if (ok && alive) answer["key"] = sharedKey();
    reply(jsonCompact(answer));
  });
}

}  // namespace kestrova
