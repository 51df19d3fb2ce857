#include "relay/relay.h"

#include "common/json_text.h"
#include "common/text.h"
#include "platform/pairing_question.h"
#include "platform/shared_key.h"
#include "platform/time_zone.h"
#include "relay/beast_transport.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <random>

namespace kestrova {

namespace {

// The loop thread's own draw of a back-off share.
double randomJitter() {
  static std::mt19937 generator{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.5, 1.0)(generator);
}

Relay* installed = nullptr;

void toStandardError(std::string_view line) { std::cerr << line << '\n' << std::flush; }

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// An integer "id" and a text "p", or nothing.
struct Request {
  boost::json::value id;
  std::string target;
  std::string method;
};

std::optional<Request> parseRequest(const std::string& text) {
  boost::system::error_code error;
  boost::json::value parsed = boost::json::parse(text, error);
  if (error || !parsed.is_object()) return std::nullopt;
  const boost::json::object& message = parsed.get_object();
  const auto* id = message.if_contains("id");
  const auto* target = message.if_contains("p");
  if (!id || !(id->is_int64() || id->is_uint64()) || !target || !target->is_string()) return std::nullopt;
  const auto* method = message.if_contains("m");
  return Request{*id, std::string(target->get_string()),
                 method && method->is_string() ? std::string(method->get_string()) : std::string("GET")};
}

// The reply message {"id":ID,"b":BODY}, written straight: it goes out for every relayed request.
std::string replyMessage(const boost::json::value& id, std::string_view body) {
  const std::string text = utf8Sanitize(body);
  std::string out = "{\"id\":" + boost::json::serialize(id) + ",\"b\":";
  out += boost::json::serialize(boost::json::string_view(text));
  out += '}';
  return out;
}

// A target as it may go into a log line: bytes that could steer a terminal or forge a line become \xNN.
std::string escapedForLog(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7f || c == '\\') {
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0F]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// What a relay address can carry: a key taken over from an older version may hold other characters.
bool relayCanCarry(std::string_view key) {
  if (key.size() < 32 || key.size() > 128) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

}  // namespace

Relay::Settings Relay::Settings::fromEnvironment() {
  return Settings{environment("KESTROVA_RELAY"), environment("KESTROVA_RELAY_CA"),
                  std::getenv("KESTROVA_RELAY_LOG") != nullptr};
}

Relay::Relay(MainLoop& loop, Router router, Settings settings, std::unique_ptr<RelayTransport> transport,
             std::function<std::string()> key)
    : log(toStandardError),
      notice(toStandardError),
      timeZone(currentTimeZone),
      computerName(PairingQuestion::computerName),
      jitter(randomJitter),
      loop_(loop),
      router_(std::move(router)),
      settings_(std::move(settings)),
      base_(RelayBase::parse(settings_.base)),
      transport_(std::move(transport)),
      keySource_(std::move(key)) {
  if (!transport_ && !base_.base.empty())
    transport_ = std::make_unique<BeastRelayTransport>(loop_.io(), settings_.caFile);
  if (transport_ && !base_.base.empty() && !transport_->problem().empty()) {
    base_ = RelayBase{{}, transport_->problem()};
  }
}

Relay::~Relay() {
  if (pinger_) pinger_->cancel();
  if (announcer_) announcer_->cancel();
  if (watchdog_) watchdog_->cancel();
  if (task_) task_->cancel();
}

const std::string& Relay::sharedKey() const {
  if (!key_) key_ = keySource_ ? keySource_() : Relay::key();
  return *key_;
}

void Relay::start() {
  if (started_) return;
  started_ = true;
  if (!base_.refusal.empty()) {
    notice("Kestrova Link: " + base_.refusal + ". The relay stays off; the watch works on the local network.");
    return;
  }
  if (base_.base.empty()) return;
  if (sharedKey().empty()) {
    // Without a key there is no channel to open; the shared key has already said why.
    base_ = RelayBase{{}, "there is no watch key"};
    return;
  }
  if (!relayCanCarry(sharedKey())) {
    // The watch knows this key and uses it as it is, so it cannot be changed here; say why, once.
    base_ = RelayBase{{}, "the watch key taken over from an older version has characters a relay address cannot carry"};
    notice("Kestrova Link: " + base_.refusal +
           ". The relay stays off; the watch works on the local network. Pair the watch again after removing the "
           "stored key to use the relay.");
    return;
  }
  connect();
  pinger_ = loop_.every(pingInterval, lifetime_.guard([this] { ping(); }));
  watchdog_ = loop_.every(idleBeforePing / 6, lifetime_.guard([this] { watch(); }));
  announce();
  announcer_ = loop_.every(announceInterval, lifetime_.guard([this] { announce(); }));
}

void Relay::keyChanged() {
  key_.reset();
  if (!started_ || base_.base.empty()) return;
  connected = false;
  retry = firstRetry;
  if (task_) {
    std::shared_ptr<RelaySocket> old = std::move(task_);
    taskId_ = 0;
    old->cancel();
  }
  connect();
  announce();
}

Relay::State Relay::state() const {
  if (base_.base.empty()) return State::off;
  return connected ? State::online : State::goingOnline;
}

std::optional<std::string> Relay::address() const {
  if (base_.base.empty()) return std::nullopt;
  return base_.base + "/m/" + sharedKey();
}

std::string Relay::pageLink(bool withKey) const {
  if (base_.base.empty()) return {};
  std::string link = base_.base + "/app/";
  if (!withKey) return link;
  const std::string key = sharedKey();
  return key.empty() ? std::string() : link + "#k=" + key;
}

std::string Relay::summary() const {
  if (!base_.refusal.empty()) return "relay refused";
  if (base_.base.empty()) return "relay off";
  return "relay on (" + base_.base + ")";
}

void Relay::connect() {
  if (base_.base.empty()) return;
  const std::string url = webSocketUrl(base_.base, sharedKey(), timeZone());
  // Nothing in the address can change before the next start, so an address that does not parse is not retried.
  if (!relayEndpoint(url)) return;
  const std::uint64_t id = ++lastId_;
  RelaySocket::Events events;
  events.opened = lifetime_.guard([this, id] { opened(id); });
  events.text = lifetime_.guard([this, id](std::string text) { received(id, &text); });
  events.data = lifetime_.guard([this, id] { received(id, nullptr); });
  events.failed = lifetime_.guard([this, id] { dropped(id); });
  events.pong = lifetime_.guard([this, id] {
    if (task_ && id == taskId_) heard();
  });
  task_ = transport_->open(url, std::move(events));
  taskId_ = task_ ? id : 0;
  heard();  // the silence limit counts from the attempt
}

void Relay::heard() {
  lastHeard_ = loop_.now();
  pinged_ = false;
}

// Every few seconds: a link that has been silent too long is pinged, and one that stays silent is dropped.
void Relay::watch() {
  if (!task_) return;
  const double silent = loop_.now() - lastHeard_;
  if (silent >= silenceLimit) return dropped(taskId_);
  if (connected && silent >= idleBeforePing && !pinged_) {
    pinged_ = true;
    task_->ping();
  }
}

void Relay::opened(std::uint64_t id) {
  if (!task_ || id != taskId_) return;
  connected = true;
  retry = firstRetry;
  heard();
  announce();
}

void Relay::received(std::uint64_t id, const std::string* text) {
  if (!task_ || id != taskId_) return;  // a stale socket is abandoned silently
  connected = true;
  retry = firstRetry;
  heard();
  if (text) handle(*text, task_);
}

void Relay::handle(const std::string& text, const std::shared_ptr<RelaySocket>& socket) {
  std::optional<Request> request = parseRequest(text);
  if (!request) return;
  if (running_ >= maxRunning) {
    boost::json::object reply;
    reply["id"] = request->id;
    reply["b"] = R"({"error":"too many requests at once"})";
    socket->send(jsonCompact(reply));
    return;
  }
  ++running_;
  const double started = loop_.now();
  // The reply goes back on the socket the request came on; once that socket is replaced the reply is lost and the
  // watch asks again.
  // Routed at once, on the turn that read the request: a trip through the loop's queue would cost the relayed
  // round trip one more look at the sockets.
  std::weak_ptr<RelaySocket> origin = socket;
  router_(request->method, request->target,
          lifetime_.guard([this, id = request->id, target = request->target, origin, started](std::string_view body) {
            --running_;
            if (auto socket = origin.lock()) socket->send(replyMessage(id, body));
            if (settings_.log) {
              const auto elapsed = static_cast<long long>(std::max(0.0, loop_.now() - started) * 1000.0);
              log("relay " + escapedForLog(target) + " handled in " + std::to_string(elapsed) + " ms");
            }
          }));
}

void Relay::dropped(std::uint64_t id) {
  if (!task_ || id != taskId_) return;
  connected = false;
  std::shared_ptr<RelaySocket> task = std::move(task_);
  task_.reset();
  taskId_ = 0;
  task->cancel();
  const double delay = retry * std::clamp(jitter(), 0.5, 1.0);
  retry = std::min(2 * retry, longestRetry);
  loop_.after(delay, lifetime_.guard([this] {
    if (!task_) connect();
  }));
}

void Relay::ping() {
  if (!task_) return;
  // A ping that cannot be written means the link is gone. Only its own socket is dropped: by the time the write
  // fails, a newer socket may already be under way.
  const std::uint64_t id = taskId_;
  task_->send(std::string(pingMessage), lifetime_.guard([this, id](bool ok) {
    if (!ok) dropped(id);
  }));
}

void Relay::post(std::string_view path, const boost::json::object& body, std::function<void(Answer)> done) {
  struct Call {
    std::function<void(Answer)> done;
    std::shared_ptr<RelayPost> pending;
    bool finished = false;
    void finish(Answer answer) {
      if (finished) return;
      finished = true;
      if (auto d = std::move(done)) d(std::move(answer));
    }
  };
  auto call = std::make_shared<Call>();
  call->done = std::move(done);
  const std::string url = base_.base + std::string(path);
  if (base_.base.empty() || !relayEndpoint(url)) {
    loop_.post(lifetime_.guard([call] { call->finish(std::nullopt); }));
    return;
  }
  // The time limit holds the call; the transport's completion only refers to it, so nothing keeps it alive in a
  // circle through the transport.
  std::weak_ptr<Call> weak = call;
  call->pending = transport_->post(url, jsonCompact(body), lifetime_.guard([weak](std::optional<std::string> bytes) {
    auto call = weak.lock();
    if (!call) return;
    Answer answer;
    if (bytes && !bytes->empty()) {
      boost::system::error_code error;
      boost::json::value parsed = boost::json::parse(*bytes, error);
      if (!error && parsed.is_object()) answer = std::move(parsed.get_object());
    }
    call->finish(std::move(answer));
  }));
  loop_.after(postTimeout, lifetime_.guard([call] {
    if (call->finished) return;
    if (call->pending) call->pending->cancel();
    call->finish(std::nullopt);
  }));
}

void Relay::announce() {
  boost::json::object body;
  body["key"] = sharedKey();
  body["name"] = computerName();
  body["tz"] = timeZone();
  post("/announce", body, {});
}

void Relay::pairingCode(std::function<void(std::optional<std::string> code)> done) {
  boost::json::object body;
  body["key"] = sharedKey();
  body["name"] = computerName();
  post("/code", body, [done = std::move(done)](Answer answer) {
    if (!done) return;
    const boost::json::value* code = answer ? answer->if_contains("code") : nullptr;
    done(code && code->is_string() ? std::optional<std::string>(std::string(code->get_string())) : std::nullopt);
  });
}

void Relay::askToPair(std::string watch, std::function<void(bool ok)> done) {
  PairingQuestion::shared().askToPair(std::move(watch), std::move(done));
}

Relay& Relay::shared() {
  if (!installed) std::abort();  // only the program has one; tests build their own
  return *installed;
}

void Relay::install(Relay* relay) { installed = relay; }

const std::string& Relay::key() { return SharedKey::key(); }

}  // namespace kestrova
