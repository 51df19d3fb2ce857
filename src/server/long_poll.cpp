// Long polling: the state version, parked requests and the ticker that expires them.

#include "server/server.h"

#include "common/json_text.h"
#include "controller/controller.h"

#include <algorithm>
#include <utility>

namespace kestrova {

namespace {

// Moves the waiters whose time ran out (strictly) out of `list`, keeping both groups in order.
std::vector<Server::Waiter> takeExpired(std::vector<Server::Waiter>& list, double now) {
  std::vector<Server::Waiter> expired;
  if (std::none_of(list.begin(), list.end(), [now](const Server::Waiter& w) { return now - w.start > w.maxWait; })) {
    return expired;
  }
  std::vector<Server::Waiter> remaining;
  for (auto& waiter : list) {
    (now - waiter.start > waiter.maxWait ? expired : remaining).push_back(std::move(waiter));
  }
  list = std::move(remaining);
  return expired;
}

}  // namespace

std::string Server::stateDocument() {
  auto doc = controller.snapshot(version);
  doc["run"] = run;
  return jsonCompact(doc);
}

std::string Server::projectDocument() {
  auto doc = controller.projectSnapshot();
  doc["run"] = run;
  return jsonCompact(doc);
}

void Server::attach() {
  const auto token = lifetime_.token();
  controller.onChange = lifetime_.guard([this] { check(); });
  controller.onProjectChange = lifetime_.guard([this] { projectChanged(); });
  controller.watchActive = [this, token] { return !token.expired() && watchActive(); };
  controller.localIP = [this, token] { return token.expired() ? std::string() : localAddress(); };
  controller.lastAgent = [this, token] { return token.expired() ? std::string() : lastAgent; };
}

std::string Server::localAddress() {
  // Listing the interfaces costs more than the rest of a state document; a few seconds of staleness do not.
  const double now = loop_.now();
  if (!ipCheckedAt_ || now - *ipCheckedAt_ >= ipRefresh) {
    ip_ = addressLookup ? addressLookup() : ipv4().value_or("");
    ipCheckedAt_ = now;
  }
  return ip_;
}

bool Server::watchActive() const { return lastWatch && loop_.now() - *lastWatch < watchActiveFor; }

void Server::check() {
  recentState_.reset();
  std::string current = controller.signature();
  if (current == signature) return;
  signature = std::move(current);
  ++version;
  if (waiters.empty()) return;
  // One document for everyone answered now. Replies may park new requests; those wait for the next change.
  const std::string document = stateDocument();
  auto answered = std::exchange(waiters, {});
  for (auto& waiter : answered) waiter.reply(document);
}

void Server::projectChanged() {
  if (!projectWaiters.empty()) {
    const std::string document = projectDocument();
    auto answered = std::exchange(projectWaiters, {});
    for (auto& waiter : answered) waiter.reply(document);
  }
  check();
}

void Server::startTicker() {
  if (ticker && ticker->active()) return;
  // The tick holds its own handle so that it can stop itself even after the server is gone.
  auto handle = std::make_shared<Repeating>();
  *handle = loop_.every(tickInterval, [this, token = lifetime_.token(), handle] {
    if (token.expired()) return handle->cancel();
    tick();
  });
  ticker = *handle;
}

void Server::tick() {
  const double now = loop_.now();
  auto expired = takeExpired(waiters, now);
  if (!expired.empty()) {
    const std::string document = stateDocument();
    for (auto& waiter : expired) waiter.reply(document);
  }
  auto expiredProject = takeExpired(projectWaiters, now);
  if (!expiredProject.empty()) {
    const std::string document = projectDocument();
    for (auto& waiter : expiredProject) waiter.reply(document);
  }
  if (waiters.empty() && projectWaiters.empty() && ticker) {
    ticker->cancel();
    ticker.reset();
  }
}

}  // namespace kestrova
