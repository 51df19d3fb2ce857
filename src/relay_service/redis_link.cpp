#include "relay_service/redis_link.h"

#include "relay_service/names.h"

#include <boost/asio/post.hpp>
#include <boost/json.hpp>

#include <charconv>
#include <chrono>
#include <random>

namespace kestrova::relay_service {

namespace json = boost::json;

namespace {

const std::string kCodeKey = "kestrova-relay:code:";
const std::string kAnnouncementKey = "kestrova-relay:announce:";
const std::string kLimitKey = "kestrova-relay:limit:";
const std::string kWrongCodes = "kestrova-relay:wrong-codes";

// A code is a hash: its sealed entry (v) and the count of wrong codes when it was made (w), so that it can be
// judged by how many were tried since. KEYS: the code, the count. ARGV: the sealed entry, milliseconds to live,
// and the count to keep (empty: the count now).
const char* const kPutCode = R"(
if redis.call('EXISTS', KEYS[1]) == 1 then return 0 end
local w = ARGV[3]
if w == '' then w = redis.call('GET', KEYS[2]) or '0' end
redis.call('HSET', KEYS[1], 'v', ARGV[1], 'w', w)
redis.call('PEXPIRE', KEYS[1], ARGV[2])
return 1
)";
// Takes the code away; answers its entry, its count and the count now.
const char* const kTakeCode = R"(
local code = redis.call('HMGET', KEYS[1], 'v', 'w')
redis.call('DEL', KEYS[1])
return {code[1] or '', code[2] or '0', redis.call('GET', KEYS[2]) or '0'}
)";

// One use in every bucket (KEYS), all or none, within windows on Redis's own clock, so that nodes whose clocks
// differ still share one window. ARGV: the window in milliseconds, then each bucket's allowance.
// Answers {1, 0} when the use may go ahead, {0, milliseconds to wait} when not.
const char* const kTake = R"(
local time = redis.call('TIME')
local now = tonumber(time[1]) * 1000 + math.floor(tonumber(time[2]) / 1000)
local window = tonumber(ARGV[1])
local wait = 0
local starts, used = {}, {}
for i, key in ipairs(KEYS) do
  local s = tonumber(redis.call('HGET', key, 's') or '0')
  local u = tonumber(redis.call('HGET', key, 'u') or '0')
  if now >= s + window or now < s - window then s = now; u = 0 end
  starts[i], used[i] = s, u
  if u >= tonumber(ARGV[i + 1]) then wait = math.max(wait, s + window - now) end
end
if wait > 0 then return {0, wait} end
for i, key in ipairs(KEYS) do
  redis.call('HSET', key, 's', starts[i], 'u', used[i] + 1)
  redis.call('PEXPIRE', key, 2 * window)
end
return {1, 0}
)";
const char* const kGiveBack = R"(
for _, key in ipairs(KEYS) do
  local used = tonumber(redis.call('HGET', key, 'u') or '0')
  if used > 0 then redis.call('HSET', key, 'u', used - 1) end
end
return 0
)";

// The milliseconds left until `until`, at least one (Redis refuses zero).
std::string millisecondsLeft(TimePoint until, TimePoint now) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
  return std::to_string(std::max<long long>(1, left));
}

std::string codeJson(const CodeEntry& entry) {
  return json::serialize(json::object{{"c", entry.channel}, {"exp", epochMilliseconds(entry.expires)}});
}

std::optional<long long> number(const std::string& text) {
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<json::object> parseObject(const std::string& text) {
  boost::system::error_code error;
  json::value value = json::parse(text, error);
  if (error || !value.is_object()) return std::nullopt;
  return std::move(value.as_object());
}

}  // namespace

RedisLink::RedisLink(boost::asio::io_context& io, std::string host, int port, std::optional<std::string> user,
                     std::optional<std::string> password, const ClusterKeys& keys, const Clock& clock,
                     const Limits& limits, Metrics& metrics)
    : io_(io),
      host_(std::move(host)),
      port_(port),
      user_(std::move(user)),
      password_(std::move(password)),
      keys_(keys),
      clock_(clock),
      metrics_(metrics),
      limits_(limits),
      timeout_(limits.redisTimeout),
      announcementLife_(limits.announcementLife),
      maxReply_(limits.maxRedisReply),
      wrongPerCode_(limits.wrongCodesPerCode),
      pingInterval_(limits.redisPingInterval),
      retry_(io) {}

RedisLink::~RedisLink() {
  closing_ = true;
  retry_.cancel();
  sentinels_.reset();
  // Closing answers the waiting callbacks with nothing; `closing_` keeps them from reaching our callers.
  for (Connection* c : {&commands_, &subscriptions_}) {
    if (c->link) c->link->close();
    c->link.reset();
  }
}

bool RedisLink::useTls(const std::optional<std::string>& caFile, const std::optional<std::string>& certFile,
                       const std::optional<std::string>& keyFile, std::string& error) {
  auto context = makeRedisTlsContext(caFile, certFile, keyFile, error);
  if (!context) return false;
  tls_.emplace(std::move(*context));
  return true;
}

void RedisLink::useSentinels(std::vector<RedisAddress> sentinels, std::string master,
                             std::optional<std::string> password) {
  sentinels_ =
      std::make_unique<Sentinels>(io_, std::move(sentinels), std::move(master), std::move(password), clock_, limits_);
  sentinels_->onSwitch = [this](const RedisAddress& from, const RedisAddress& to) { switched(from, to); };
}

std::string RedisLink::address() const {
  if (host_.empty()) return "master " + masterName();
  return RedisAddress{host_, port_}.text();
}

void RedisLink::start() {
  if (sentinels_) sentinels_->useTls(tls_ ? &*tls_ : nullptr);
  reconnect();
}

void RedisLink::reconnect() {
  if (sentinels_) return locate();
  if (!commands_.link) connect(Role::commands);
  if (!subscriptions_.link) connect(Role::subscriptions);
}

void RedisLink::locate() {
  if (locating_) {
    relocate_ = true;
    return;
  }
  locating_ = true;
  sentinels_->locate(
      [this, alive = std::weak_ptr<int>(alive_)](const std::optional<RedisAddress>& master, const std::string& why) {
        if (!alive.expired() && !closing_) located(master, why);
      });
}

void RedisLink::located(const std::optional<RedisAddress>& master, const std::string& why) {
  locating_ = false;
  // The master moved while we asked: the answer may be from before.
  if (std::exchange(relocate_, false)) return locate();
  if (!master) {
    ++metrics_.redisFailures;
    sayOnce("Redis Sentinel: " + why);
    return retryLater();
  }
  sentinels_->listen();
  if (master->host != host_ || master->port != port_) {
    const std::string from = address();
    const bool first = host_.empty();
    // Connections still open are to a master that is one no longer (their state is said of the master left).
    dropLinks();
    host_ = master->host;
    port_ = master->port;
    if (!first && onSwitch) onSwitch(from, address());
  }
  if (!commands_.link) connect(Role::commands);
  if (!subscriptions_.link) connect(Role::subscriptions);
}

void RedisLink::dropLinks() {
  for (Role role : {Role::commands, Role::subscriptions}) {
    if (auto link = connection(role).link) {
      connection(role) = Connection{};
      link->close();
    }
  }
  sent_.clear();
  updateState();
}

void RedisLink::switched(const RedisAddress&, const RedisAddress& to) {
  if (to.host == host_ && to.port == port_) return;  // there already
  dropLinks();
  // Every node hears of the failover at once: start again from the shortest pause, whose jitter spreads them out.
  retry_.cancel();
  retryArmed_ = false;
  backoff_ = std::chrono::milliseconds(0);
  retryLater();
}

void RedisLink::connect(Role role) {
  auto link = std::make_shared<RedisConnection>(io_, tls_ ? &*tls_ : nullptr, maxReply_);
  // A connect or handshake that never completes is a stall too: the deadline runs from here.
  connection(role) = Connection{link, false, clock_.now()};
  std::weak_ptr<RedisConnection> weak = link;
  link->onReady = [this, role] { greet(role); };
  link->onClosed = [this, role, weak](const std::string& why) {
    // A connection that drop() has already let go of is none of ours any more.
    const auto link = weak.lock();
    if (closing_ || !link || connection(role).link != link) return;
    // A Redis that serves only TLS drops a plain connection without a word.
    const bool unanswered = link->wasReady() && !connection(role).open;
    lost(role, unanswered && !tls_ ? why + " before answering; if it serves only TLS, use --redis-tls" : why);
  };
  if (role == Role::subscriptions) link->onPushed = [this](const Reply& reply) { pushed(reply); };
  link->connect(host_, port_);
}

// A connection counts only once Redis has answered on it: a stopped server still completes TCP handshakes.
void RedisLink::greet(Role role) {
  auto link = connection(role).link;
  auto answer = [this, role, link](Greeting step) {
    return [this, role, link, step](std::optional<Reply> reply) {
      if (!closing_) greeted(role, link, reply, step);
    };
  };
  if (password_) {
    std::vector<std::string> auth{"AUTH"};
    if (user_) auth.push_back(*user_);
    auth.push_back(*password_);
    link->command(auth, answer(Greeting::auth));
  }
  link->command({"PING"}, answer(Greeting::ping));
  // A sentinel's answer may be out of date, or the master demoted since: only a master will do.
  if (sentinels_) link->command({"ROLE"}, answer(Greeting::role));
}

void RedisLink::greeted(Role role, const std::shared_ptr<RedisConnection>& link, const std::optional<Reply>& reply,
                        Greeting step) {
  Connection& c = connection(role);
  if (c.link != link || !reply) return;
  if (reply->kind == Reply::Kind::error) {
    // The AUTH answer, or PING's "NOAUTH": nothing on this connection will work.
    problem(step == Greeting::auth ? "refused the password: " + reply->text : "refused us: " + reply->text);
    c.link.reset();
    link->close();
    return lost(role, "");  // counted there
  }
  if (step == Greeting::auth || (step == Greeting::ping && sentinels_)) return;  // more follows
  if (step == Greeting::role) {
    const bool master = reply->kind == Reply::Kind::array && !reply->elements.empty() &&
                        reply->elements[0].kind == Reply::Kind::text && reply->elements[0].text == "master";
    if (!master) {
      problem("is not the master " + masterName() + " (the sentinels are asked again)");
      sentinels_->distrust();
      c.link.reset();
      link->close();
      return lost(role, "");
    }
  }
  c.open = true;
  c.since.reset();
  if (role == Role::subscriptions) {
    for (const std::string& channel : channels_) sendSubscribe("SUBSCRIBE", channel);
    pinged_.reset();
    nextPing_ = clock_.now() + pingInterval_;
  }
  backoff_ = std::chrono::milliseconds(0);
  updateState();
}

void RedisLink::problem(const std::string& why) {
  if (!why.empty()) sayOnce("Redis at " + address() + " " + why);
}

void RedisLink::sayOnce(const std::string& line) {
  if (line == lastProblem_) return;
  lastProblem_ = line;
  if (onProblem) onProblem(line);
}

void RedisLink::lost(Role role, const std::string& why) {
  ++metrics_.redisFailures;
  if (!up_) problem(why);  // losing a working link is said by the state change
  connection(role) = Connection{};
  if (role == Role::commands) sent_.clear();
  updateState();
  retryLater();
}

bool RedisLink::handshaking() const {
  return (commands_.link && commands_.link->handshaking()) ||
         (subscriptions_.link && subscriptions_.link->handshaking());
}

void RedisLink::sweep() {
  if (sentinels_) sentinels_->sweep();
  const TimePoint now = clock_.now();
  auto late = [&](const std::optional<TimePoint>& since) { return since && *since + timeout_ <= now; };
  if (late(commands_.since) || late(subscriptions_.since)) {
    return drop(handshaking() ? "did not finish the TLS handshake in " + std::to_string(timeout_.count()) +
                                    " s; is it serving TLS on this port?"
                              : "does not answer");
  }
  if (!sent_.empty() && late(sent_.front())) return drop("stopped answering");
  checkSubscriptions(now);
}

void RedisLink::checkSubscriptions(TimePoint now) {
  if (!subscriptions_.open) return;
  // A subscription connection only ever listens: without a question of our own, a Redis that stopped answering
  // (or a link cut without a word) would leave the node deaf to every other node and none the wiser.
  if (pinged_ && *pinged_ + timeout_ <= now) return drop("stopped answering on the subscription connection");
  if (!pinged_ && nextPing_ <= now) {
    pinged_ = now;
    subscriptions_.link->send({"PING"});
  }
}

// Ends both connections now: what waits on them is answered as unavailable, and they are made again.
void RedisLink::drop(const std::string& why) {
  ++metrics_.redisFailures;
  if (up_) {
    lastProblem_ = "Redis at " + address() + " " + why;
    if (onProblem) onProblem(lastProblem_ + "; reconnecting");
  } else {
    problem(why);
  }
  dropLinks();
  retryLater();
}

void RedisLink::retryLater() {
  if (retryArmed_ || closing_) return;
  retryArmed_ = true;
  // From a quarter second, doubling up to 8 s while Redis stays away; each pause drawn from its second half, so
  // that the nodes of a cluster do not all come back at the same instant.
  backoff_ = std::clamp(backoff_ * 2, std::chrono::milliseconds(250), std::chrono::milliseconds(8000));
  const auto pause = backoff_ / 2 + std::chrono::milliseconds(
                                        std::uniform_int_distribution<long long>(0, backoff_.count() / 2)(jitter_));
  retry_.expires_after(pause);
  retry_.async_wait([this, alive = std::weak_ptr<int>(alive_)](const boost::system::error_code& error) {
    if (error || alive.expired()) return;
    retryArmed_ = false;
    reconnect();
  });
}

void RedisLink::updateState() {
  const bool now = commands_.open && subscriptions_.open;
  if (now == up_) return;
  up_ = now;
  if (up_) lastProblem_.clear();
  if (onState) onState(up_);
}

void RedisLink::command(std::vector<std::string> args, ReplyDone done) {
  if (!commands_.open) {
    boost::asio::post(io_, [done = std::move(done)] { done(std::nullopt); });
    return;
  }
  send(args, std::move(done));
}

void RedisLink::send(const std::vector<std::string>& args, ReplyDone done) {
  auto link = commands_.link;
  sent_.push_back(clock_.now());
  link->command(args, [this, link, done = std::move(done)](std::optional<Reply> reply) {
    if (closing_) return;
    // Replies come in the order of the commands; a dropped link has forgotten its times already.
    if (link == commands_.link && !sent_.empty()) sent_.pop_front();
    if (reply && reply->kind == Reply::Kind::error && sentinels_ && link == commands_.link &&
        reply->text.starts_with("READONLY")) {
      // A master demoted by a failover: nothing written here counts any more.
      done(std::nullopt);
      return drop("answered READONLY: it is the master no longer");
    }
    if (!reply || reply->kind == Reply::Kind::error) return done(std::nullopt);
    done(std::move(*reply));
  });
}

void RedisLink::publish(const std::string& channel, const std::string& message,
                        std::function<void(std::optional<long long>)> done) {
  command({"PUBLISH", channel, message}, [done = std::move(done)](std::optional<Reply> reply) {
    if (!reply || reply->kind != Reply::Kind::integer) return done(std::nullopt);
    done(reply->integer);
  });
}

void RedisLink::next(const std::string& counter, std::function<void(std::optional<long long>)> done) {
  command({"INCR", counter}, [done = std::move(done)](std::optional<Reply> reply) {
    if (!reply || reply->kind != Reply::Kind::integer) return done(std::nullopt);
    done(reply->integer);
  });
}

void RedisLink::subscribe(const std::string& channel) {
  if (channels_.insert(channel).second && subscriptions_.open) sendSubscribe("SUBSCRIBE", channel);
}

void RedisLink::unsubscribe(const std::string& channel) {
  if (channels_.erase(channel) && subscriptions_.open) sendSubscribe("UNSUBSCRIBE", channel);
}

void RedisLink::sendSubscribe(const std::string& verb, const std::string& channel) {
  subscriptions_.link->send({verb, channel});
}

void RedisLink::pushed(const Reply& reply) {
  if (closing_) return;
  // A subscribed connection answers PING with ["pong", ""], one without subscriptions with PONG.
  const bool pong = (reply.kind == Reply::Kind::status && reply.text == "PONG") ||
                    (reply.kind == Reply::Kind::array && !reply.elements.empty() &&
                     reply.elements[0].kind == Reply::Kind::text && reply.elements[0].text == "pong");
  if (pong) {
    pinged_.reset();
    nextPing_ = clock_.now() + pingInterval_;
    return;
  }
  if (reply.kind != Reply::Kind::array || reply.elements.size() != 3) return;
  const Reply& kind = reply.elements[0];
  if (kind.kind != Reply::Kind::text || kind.text != "message") return;
  if (reply.elements[1].kind != Reply::Kind::text || reply.elements[2].kind != Reply::Kind::text) return;
  if (onMessage) onMessage(reply.elements[1].text, reply.elements[2].text);
}

std::string RedisLink::codeName(const std::string& code) const { return keys_.name("code " + code); }

void RedisLink::storeCode(const std::string& codeName, const CodeEntry& entry, std::string wrongBefore, CodePut done) {
  const std::string key = kCodeKey + codeName;
  const auto sealed = keys_.sealValue(key, codeJson(entry));
  if (!sealed) {
    boost::asio::post(io_, [done = std::move(done)] { done(false, false); });
    return;
  }
  command({"EVAL", kPutCode, "2", key, kWrongCodes, *sealed, millisecondsLeft(entry.expires, clock_.now()),
           std::move(wrongBefore)},
          [done = std::move(done)](std::optional<Reply> reply) {
            if (!reply || reply->kind != Reply::Kind::integer) return done(false, false);
            done(true, reply->integer == 1);
          });
}

void RedisLink::putCode(const std::string& codeName, const CodeEntry& entry, CodePut done) {
  storeCode(codeName, entry, "", std::move(done));
}

void RedisLink::takeCode(const std::string& codeName, CodeTaken done) {
  const std::string key = kCodeKey + codeName;
  command({"EVAL", kTakeCode, "2", key, kWrongCodes}, [this, key, done = std::move(done)](std::optional<Reply> reply) {
    if (!reply || reply->kind != Reply::Kind::array || reply->elements.size() != 3) return done(false, std::nullopt);
    // What a node did not seal (a code made or altered by whoever can write to Redis) is no code.
    const auto text = keys_.openValue(key, reply->elements[0].text);
    const auto object = text ? parseObject(*text) : std::nullopt;
    const auto before = number(reply->elements[1].text);
    const auto now = number(reply->elements[2].text);
    if (!object || !before || !now || !object->contains("c") || !object->at("c").is_string() ||
        !object->contains("exp") || !object->at("exp").is_int64())
      return done(true, std::nullopt);
    CodeEntry entry{std::string(object->at("c").get_string()), fromEpochMilliseconds(object->at("exp").get_int64()),
                    *before};
    // The expiry is judged by the service clock; Redis's own expiry only clears the key away.
    if (entry.expires <= clock_.now() || *now - *before >= wrongPerCode_) return done(true, std::nullopt);
    done(true, std::move(entry));
  });
}

void RedisLink::restoreCode(const std::string& codeName, const CodeEntry& entry) {
  if (entry.expires <= clock_.now()) return;
  storeCode(codeName, entry, std::to_string(entry.wrongBefore), [](bool, bool) {});
}

void RedisLink::wrongCode() {
  command({"INCR", kWrongCodes}, [](std::optional<Reply>) {});
}

void RedisLink::putAnnouncement(const std::string& channel, const Announcement& announcement, Done done) {
  const std::string key = kAnnouncementKey + channel;
  const auto sealed = keys_.sealValue(
      key, json::serialize(json::object{
               {"name", announcement.name}, {"tz", announcement.tz}, {"at", epochMilliseconds(announcement.at)}}));
  if (!sealed) {
    boost::asio::post(io_, [done = std::move(done)] { done(false); });
    return;
  }
  const auto life = std::chrono::duration_cast<std::chrono::milliseconds>(announcementLife_).count();
  command({"SET", key, *sealed, "PX", std::to_string(life)},
          [done = std::move(done)](std::optional<Reply> reply) { done(reply.has_value()); });
}

void RedisLink::getAnnouncement(const std::string& channel, AnnouncementRead done) {
  const std::string key = kAnnouncementKey + channel;
  command({"GET", key}, [this, key, done = std::move(done)](std::optional<Reply> reply) {
    if (!reply) return done(false, std::nullopt);
    if (reply->kind != Reply::Kind::text) return done(true, std::nullopt);
    const auto text = keys_.openValue(key, reply->text);
    const auto object = text ? parseObject(*text) : std::nullopt;
    if (!object) return done(true, std::nullopt);
    Announcement a;
    if (const auto* name = object->if_contains("name"); name && name->is_string()) a.name = name->get_string();
    if (const auto* tz = object->if_contains("tz"); tz && tz->is_string()) a.tz = tz->get_string();
    if (const auto* at = object->if_contains("at"); at && at->is_int64()) a.at = fromEpochMilliseconds(at->get_int64());
    if (a.at + announcementLife_ <= clock_.now()) return done(true, std::nullopt);
    done(true, std::move(a));
  });
}

std::vector<std::string> RedisLink::bucketKeys(const std::vector<Bucket>& buckets) const {
  std::vector<std::string> keys;
  // Addresses are named by HMAC too: an IPv4 address has too few values to hide behind a plain hash.
  for (const Bucket& bucket : buckets) keys.push_back(kLimitKey + keys_.name("limit " + bucket.name));
  return keys;
}

void RedisLink::take(const std::vector<Bucket>& buckets, std::chrono::seconds window, Taken done) {
  std::vector<std::string> args{"EVAL", kTake, std::to_string(buckets.size())};
  for (std::string& key : bucketKeys(buckets)) args.push_back(std::move(key));
  args.push_back(std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(window).count()));
  for (const Bucket& bucket : buckets) args.push_back(std::to_string(bucket.allowed));
  command(std::move(args), [done = std::move(done)](std::optional<Reply> reply) {
    if (!reply || reply->kind != Reply::Kind::array || reply->elements.size() != 2)
      return done(false, std::chrono::seconds(0));
    if (reply->elements[0].integer == 1) return done(true, std::chrono::seconds(0));
    const auto wait = std::chrono::ceil<std::chrono::seconds>(std::chrono::milliseconds(reply->elements[1].integer));
    done(true, std::max(std::chrono::seconds(1), wait));
  });
}

void RedisLink::giveBack(const std::vector<Bucket>& buckets) {
  std::vector<std::string> args{"EVAL", kGiveBack, std::to_string(buckets.size())};
  for (std::string& key : bucketKeys(buckets)) args.push_back(std::move(key));
  command(std::move(args), [](std::optional<Reply>) {});
}

}  // namespace kestrova::relay_service
