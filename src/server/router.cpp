// The router: what each request path does, shared by the local listener and the relay.

#include "server/request_target.h"
#include "server/route_commands.h"
#include "server/routes.h"
#include "server/server.h"

#include "common/json_text.h"
#include "controller/controller.h"
#include "platform/pairing_question.h"

#include <boost/json/object.hpp>

namespace kestrova {

namespace {

// The default is also the upper limit in request(). The levels wait lies below the shortest wait
// on purpose of its use: it is chosen after the clamping, which would otherwise raise it to 0.5.
constexpr double kDefaultWait = 12.0;
constexpr double kShortestWait = 0.5;
constexpr double kLevelsWait = 0.12;

bool is(const std::string* value, std::string_view text) { return value && *value == text; }

std::optional<std::int64_t> integer(const RequestTarget& target, std::string_view name) {
  const std::string* value = target.param(name);
  return value ? parseInteger(*value) : std::nullopt;
}

}  // namespace

// The set answers lookups and the queue keeps arrival order, so both must hold the same ids. A
// repeat does not move an id back in the queue, and once pushed out it counts as new again.
bool Server::remember(const std::string& rid) {
  if (seen.contains(rid)) return false;
  seen.insert(rid);
  seenOrder.push_back(rid);
  if (seenOrder.size() > seenLimit) {
    // The set entry goes first, because the queue's front is the only copy of the id to look it up
    // by.
    seen.erase(seenOrder.front());
    seenOrder.pop_front();
  }
  return true;
}

std::shared_ptr<const std::string> Server::currentState() {
  // Requests that arrive together (one loop turn, within a millisecond) share one check and one document;
  // anything the controller reports, and every command, starts afresh.
  const double now = loop_.now();
  // A clock reading earlier than the stored one also forces a new document.
  if (!recentState_ || now < recentStateAt_ || now - recentStateAt_ >= stateReuse) {
    // This must run before the document is built: it can raise the version the document carries,
    // and it clears recentState_.
    check();
    recentState_ = std::make_shared<const std::string>(stateDocument());
    recentStateAt_ = now;
  }
  return recentState_;
}

void Server::defaultReply(const Reply& reply) {
  // Held here: a reply may route another request, which may start a new document.
  const auto state = currentState();
  reply(*state);
}

// The reply is either called here or moved into a waiter or the pairing question, which calls it
// later. Unknown paths, and command paths without POST, change nothing in the controller and get
// the state document.
void Server::request(std::string_view method, std::string_view rawTarget, Reply reply) {
  const RequestTarget target = parseTarget(rawTarget);
  const std::string& path = target.path;
  const bool post = method == "POST";

  double wait = kDefaultWait;
  if (const std::string* text = target.param("wait")) wait = parseReal(*text).value_or(kDefaultWait);

  const auto route = routeFor(path);
  // Debug requests do not count as watch activity; an unknown path does, since an empty route
  // differs from Route::debug.
  if (route != Route::debug) {
    lastWatch = loop_.now();
    if (!is(target.param("from"), "page")) lastWatchDevice = lastWatch;
  }

  if (post) {
    const std::string* rid = target.param("rid");
    // A POST repeated with the same id gets the current state instead of running its command
    // twice. Without an id, each POST is carried out.
    if (rid && !rid->empty() && !remember(*rid)) return defaultReply(reply);
  }

  // So 0.1 becomes 0.5, 60 becomes 12, and unreadable text has already become 12.
  if (!(wait >= kShortestWait)) wait = kShortestWait;
  if (wait > kDefaultWait) wait = kDefaultWait;

  if (route == Route::state) {
    // Fetched before the version is compared, as this may raise it: a client at 7 whose state has
    // just moved to 8 is answered at once instead of parked.
    const auto state = currentState();
    const auto since = integer(target, "since");
    if (since && *since == version) {
      const double maxWait = is(target.param("levels"), "1") ? kLevelsWait : wait;
      waiters.push_back(Waiter{loop_.now(), maxWait, std::move(reply)});
      startTicker();
      return;
    }
    return reply(*state);
  }
  if (route == Route::project) {
    const auto since = integer(target, "since");
    if (since && *since == controller.projectVersion) {
      projectWaiters.push_back(Waiter{loop_.now(), wait, std::move(reply)});
      startTicker();
      return;
    }
    return reply(projectDocument());
  }
  if (route == Route::debug) return reply(jsonPrettySorted(controller.debug()));
  if (route == Route::pairask) {
    const std::string* watch = target.param("watch");
    return pairAsk(watch ? *watch : std::string("An Apple Watch"), std::move(reply));
  }

  if (post) {
    if (const auto command = commandFor(target)) {
      perform(controller, *command);
      // The command may have changed the state, so the reply below must not reuse a document built
      // before it.
      recentState_.reset();
    }
  }
  defaultReply(reply);
}

void Server::pairAsk(std::string watch, Reply reply) {
  if (!keyKnown()) {
    return reply(R"({"ok":false,"error":"Kestrova Link is waiting for the keyring to open; pair again shortly."})");
  }
  PairingQuestion& question = pairing_ ? *pairing_ : PairingQuestion::shared();
  // The watch's code, when its app shows one; a code of any other form is not shown.
  PairAsker asker{std::move(watch), PairAsker::Kind::watch, askerAddress_.value_or(std::string()), {}};
  // The answer can come after the server is gone, so the token is tested before sharedKey() uses
  // the server. The reply is sent either way, with the key only when pairing was accepted and the
  // server still exists.
  question.askToPair(std::move(asker), [this, token = lifetime_.token(), reply = std::move(reply)](bool ok) {
    boost::json::object answer;
    const bool alive = !token.expired();
    answer["ok"] = ok && alive;
    if (ok && alive) answer["key"] = sharedKey();
    reply(jsonCompact(answer));
  });
}

}  // namespace kestrova
