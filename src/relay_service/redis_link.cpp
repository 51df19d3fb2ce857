#include "relay_service/redis_link.h"

#include "relay_service/names.h"

#include <boost/asio/post.hpp>
#include <boost/json.hpp>

#include <chrono>

namespace kestrova::relay_service {

namespace json = boost::json;

namespace {

const std::string kCodeKey = "kestrova-relay:code:";
const std::string kAnnouncementKey = "kestrova-relay:announce:";
const std::string kGuessKey = "kestrova-relay:guess:";

// One window of guesses per address, checked and counted in one step on the Redis server. The window runs on
// the callers' clock (ARGV[1]); Redis' own expiry only clears away windows nobody uses any more.
// Answers {1, 0} when the guess may go ahead, {0, milliseconds to wait} when not.
const char* const kTakeGuess = R"(
local start = tonumber(redis.call('HGET', KEYS[1], 's') or '0')
local used = tonumber(redis.call('HGET', KEYS[1], 'u') or '0')
local now, window, allowed = tonumber(ARGV[1]), tonumber(ARGV[2]), tonumber(ARGV[3])
if now >= start + window or now < start - window then start = now; used = 0 end
if used >= allowed then return {0, start + window - now} end
redis.call('HSET', KEYS[1], 's', start, 'u', used + 1)
redis.call('PEXPIRE', KEYS[1], 2 * window)
return {1, 0}
)";
const char* const kReturnGuess = R"(
local used = tonumber(redis.call('HGET', KEYS[1], 'u') or '0')
if used > 0 then redis.call('HSET', KEYS[1], 'u', used - 1) end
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

std::optional<json::object> parseObject(const std::string& text) {
  boost::system::error_code error;
  json::value value = json::parse(text, error);
  if (error || !value.is_object()) return std::nullopt;
  return std::move(value.as_object());
}

}  // namespace

RedisLink::RedisLink(boost::asio::io_context& io, std::string host, int port, std::optional<std::string> password,
                     const Clock& clock, const Limits& limits, Metrics& metrics)
    : io_(io),
      host_(std::move(host)),
      port_(port),
      password_(std::move(password)),
      clock_(clock),
      metrics_(metrics),
      timeout_(limits.redisTimeout),
      announcementLife_(limits.announcementLife),
      guessesAllowed_(limits.wrongCodes),
      guessWindow_(limits.wrongCodeWindow),
      maxReply_(limits.maxRedisReply),
      retry_(io) {}

RedisLink::~RedisLink() {
  closing_ = true;
  retry_.cancel();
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

void RedisLink::start() {
  connect(Role::commands);
  connect(Role::subscriptions);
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
  if (password_) {
    link->command({"AUTH", *password_}, [this, role, link](std::optional<Reply> reply) {
      if (!closing_) greeted(role, link, reply, true);
    });
  }
  link->command({"PING"}, [this, role, link](std::optional<Reply> reply) {
    if (!closing_) greeted(role, link, reply, false);
  });
}

void RedisLink::greeted(Role role, const std::shared_ptr<RedisConnection>& link, const std::optional<Reply>& reply,
                        bool toAuth) {
  Connection& c = connection(role);
  if (c.link != link || !reply) return;
  if (reply->kind == Reply::Kind::error) {
    // The AUTH answer, or PING's "NOAUTH": nothing on this connection will work.
    problem(toAuth ? "refused the password: " + reply->text : "refused us: " + reply->text);
    c.link.reset();
    link->close();
    return lost(role, "");  // counted there
  }
  if (toAuth) return;  // PING follows
  c.open = true;
  c.since.reset();
  if (role == Role::subscriptions) {
    for (const std::string& channel : channels_) sendSubscribe("SUBSCRIBE", channel);
  }
  updateState();
}

void RedisLink::problem(const std::string& why) {
  if (why.empty() || why == lastProblem_) return;
  lastProblem_ = why;
  if (onProblem) onProblem("Redis at " + address() + " " + why);
}

void RedisLink::lost(Role role, const std::string& why) {
  ++metrics_.redisFailures;
  if (!up_) problem(why);  // losing a working link is said by the state change
  connection(role) = Connection{};
  if (role == Role::commands) sent_.clear();
  updateState();
  retryLater();
}

void RedisLink::sweep() {
  const TimePoint now = clock_.now();
  auto late = [&](const std::optional<TimePoint>& since) { return since && *since + timeout_ <= now; };
  if (late(commands_.since) || late(subscriptions_.since)) {
    const bool handshaking = (commands_.link && commands_.link->handshaking()) ||
                             (subscriptions_.link && subscriptions_.link->handshaking());
    return drop(handshaking ? "did not finish the TLS handshake in " + std::to_string(timeout_.count()) +
                                  " s; is it serving TLS on this port?"
                            : "does not answer");
  }
  if (!sent_.empty() && late(sent_.front())) drop("stopped answering");
}

// Ends both connections now: what waits on them is answered as unavailable, and they are made again.
void RedisLink::drop(const std::string& why) {
  ++metrics_.redisFailures;
  if (up_) {
    if (onProblem) onProblem("Redis at " + address() + " " + why + "; reconnecting");
  } else {
    problem(why);
  }
  for (Role role : {Role::commands, Role::subscriptions}) {
    if (auto link = connection(role).link) {
      connection(role) = Connection{};
      link->close();
    }
  }
  sent_.clear();
  updateState();
  retryLater();
}

void RedisLink::retryLater() {
  if (retryArmed_ || closing_) return;
  retryArmed_ = true;
  retry_.expires_after(std::chrono::milliseconds(500));
  retry_.async_wait([this, alive = std::weak_ptr<int>(alive_)](const boost::system::error_code& error) {
    if (error || alive.expired()) return;
    retryArmed_ = false;
    if (!commands_.link) connect(Role::commands);
    if (!subscriptions_.link) connect(Role::subscriptions);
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
  if (closing_ || reply.kind != Reply::Kind::array || reply.elements.size() != 3) return;
  const Reply& kind = reply.elements[0];
  if (kind.kind != Reply::Kind::text || kind.text != "message") return;
  if (reply.elements[1].kind != Reply::Kind::text || reply.elements[2].kind != Reply::Kind::text) return;
  if (onMessage) onMessage(reply.elements[1].text, reply.elements[2].text);
}

void RedisLink::putCode(const std::string& codeName, const CodeEntry& entry, CodePut done) {
  command({"SET", kCodeKey + codeName, codeJson(entry), "PX", millisecondsLeft(entry.expires, clock_.now()), "NX"},
          [done = std::move(done)](std::optional<Reply> reply) {
            if (!reply) return done(false, false);
            done(true, reply->kind == Reply::Kind::status);
          });
}

void RedisLink::takeCode(const std::string& codeName, CodeTaken done) {
  command({"GETDEL", kCodeKey + codeName}, [this, done = std::move(done)](std::optional<Reply> reply) {
    if (!reply) return done(false, std::nullopt);
    if (reply->kind != Reply::Kind::text) return done(true, std::nullopt);
    const auto object = parseObject(reply->text);
    if (!object || !object->contains("c") || !object->at("c").is_string() || !object->contains("exp") ||
        !object->at("exp").is_int64())
      return done(true, std::nullopt);
    CodeEntry entry{std::string(object->at("c").get_string()), fromEpochMilliseconds(object->at("exp").get_int64())};
    // The expiry is judged by the service clock; Redis's own expiry only clears the key away.
    if (entry.expires <= clock_.now()) return done(true, std::nullopt);
    done(true, std::move(entry));
  });
}

void RedisLink::restoreCode(const std::string& codeName, const CodeEntry& entry) {
  if (entry.expires <= clock_.now()) return;
  command({"SET", kCodeKey + codeName, codeJson(entry), "PX", millisecondsLeft(entry.expires, clock_.now()), "NX"},
          [](std::optional<Reply>) {});
}

void RedisLink::putAnnouncement(const std::string& channel, const Announcement& announcement, Done done) {
  const std::string value = json::serialize(
      json::object{{"name", announcement.name}, {"tz", announcement.tz}, {"at", epochMilliseconds(announcement.at)}});
  const auto life = std::chrono::duration_cast<std::chrono::milliseconds>(announcementLife_).count();
  command({"SET", kAnnouncementKey + channel, value, "PX", std::to_string(life)},
          [done = std::move(done)](std::optional<Reply> reply) { done(reply.has_value()); });
}

void RedisLink::getAnnouncement(const std::string& channel, AnnouncementRead done) {
  command({"GET", kAnnouncementKey + channel}, [this, done = std::move(done)](std::optional<Reply> reply) {
    if (!reply) return done(false, std::nullopt);
    if (reply->kind != Reply::Kind::text) return done(true, std::nullopt);
    const auto object = parseObject(reply->text);
    if (!object) return done(true, std::nullopt);
    Announcement a;
    if (const auto* name = object->if_contains("name"); name && name->is_string()) a.name = name->get_string();
    if (const auto* tz = object->if_contains("tz"); tz && tz->is_string()) a.tz = tz->get_string();
    if (const auto* at = object->if_contains("at"); at && at->is_int64()) a.at = fromEpochMilliseconds(at->get_int64());
    if (a.at + announcementLife_ <= clock_.now()) return done(true, std::nullopt);
    done(true, std::move(a));
  });
}

}  // namespace kestrova::relay_service

namespace kestrova::relay_service {

void RedisLink::takeGuess(const std::string& address, GuessTaken done) {
  const auto window = std::chrono::duration_cast<std::chrono::milliseconds>(guessWindow_).count();
  command({"EVAL", kTakeGuess, "1", kGuessKey + sha256Hex(address), std::to_string(epochMilliseconds(clock_.now())),
           std::to_string(window), std::to_string(guessesAllowed_)},
          [done = std::move(done)](std::optional<Reply> reply) {
            if (!reply || reply->kind != Reply::Kind::array || reply->elements.size() != 2) {
              return done(false, std::chrono::seconds(0));
            }
            if (reply->elements[0].integer == 1) return done(true, std::chrono::seconds(0));
            const auto wait =
                std::chrono::ceil<std::chrono::seconds>(std::chrono::milliseconds(reply->elements[1].integer));
            done(true, std::max(std::chrono::seconds(1), wait));
          });
}

void RedisLink::returnGuess(const std::string& address) {
  command({"EVAL", kReturnGuess, "1", kGuessKey + sha256Hex(address)}, [](std::optional<Reply>) {});
}

}  // namespace kestrova::relay_service
