#include "relay_service/redis_link.h"

#include "relay_service/names.h"
#include "relay_service/redis_asio.h"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>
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
                     const Clock& clock, const Limits& limits)
    : io_(io),
      host_(std::move(host)),
      port_(port),
      password_(std::move(password)),
      clock_(clock),
      timeout_(limits.redisTimeout),
      announcementLife_(limits.announcementLife),
      guessesAllowed_(limits.wrongCodes),
      guessWindow_(limits.wrongCodeWindow),
      retry_(io) {}

RedisLink::~RedisLink() {
  closing_ = true;
  retry_.cancel();
  // Freeing runs the pending callbacks with no reply; `closing_` keeps them from reaching our callers.
  for (Connection* c : {&commands_, &subscriptions_}) {
    if (c->context) redisAsyncFree(c->context);
    c->context = nullptr;
  }
}

void RedisLink::start() {
  connect(Role::commands);
  connect(Role::subscriptions);
}

void RedisLink::connect(Role role) {
  redisAsyncContext* context = redisAsyncConnect(host_.c_str(), port_);
  if (!context || context->err) {
    if (context) redisAsyncFree(context);
    retryLater();
    return;
  }
  context->data = this;
  attachRedisToAsio(context, io_);
  redisAsyncSetConnectCallback(context, &RedisLink::onConnect);
  redisAsyncSetDisconnectCallback(context, &RedisLink::onDisconnect);
  connection(role) = Connection{context, false, clock_.now()};  // a connect that never completes is a stall too
}

void RedisLink::onConnect(const redisAsyncContext* context, int status) {
  auto* self = static_cast<RedisLink*>(context->data);
  if (self->closing_) return;
  const Role role = context == self->commands_.context ? Role::commands : Role::subscriptions;
  if (status != REDIS_OK) {
    // hiredis frees a context whose connection failed once this returns.
    self->connection(role) = Connection{};
    self->retryLater();
    return;
  }
  self->connected(role);
}

void RedisLink::onDisconnect(const redisAsyncContext* context, int) {
  auto* self = static_cast<RedisLink*>(context->data);
  if (self->closing_) return;
  // A context that drop() has already let go of is none of ours any more.
  if (context == self->commands_.context) return self->lost(Role::commands);
  if (context == self->subscriptions_.context) self->lost(Role::subscriptions);
}

void RedisLink::connected(Role role) { greet(role); }

// A connection counts only once Redis has answered on it: a stopped server still completes TCP handshakes.
void RedisLink::greet(Role role) {
  Connection& c = connection(role);
  c.greetedAt = clock_.now();
  if (password_) {
    const char* argv[] = {"AUTH", password_->data()};
    const std::size_t lengths[] = {4, password_->size()};
    redisAsyncCommandArgv(c.context, &RedisLink::onGreeting, reinterpret_cast<void*>(1), 2, argv, lengths);
  }
  redisAsyncCommand(c.context, &RedisLink::onGreeting, nullptr, "PING");
}

void RedisLink::onGreeting(redisAsyncContext* context, void* reply, void* privdata) {
  auto* self = static_cast<RedisLink*>(context->data);
  const auto* r = static_cast<const redisReply*>(reply);
  if (self->closing_ || !r) return;
  const Role role = context == self->commands_.context ? Role::commands : Role::subscriptions;
  Connection& c = self->connection(role);
  if (c.context != context) return;
  if (r->type == REDIS_REPLY_ERROR) {
    // The AUTH answer (or PING's "NOAUTH"): nothing on this connection will work.
    if (privdata && self->onProblem && !self->passwordRefused_)
      self->onProblem("Redis at " + self->address() + " refused the password: " + std::string(r->str, r->len));
    if (privdata) self->passwordRefused_ = true;  // said once; the retries go on quietly
    redisAsyncFree(context);  // deferred by hiredis until this callback returns; the disconnect hook retries
    return;
  }
  if (privdata) {
    self->passwordRefused_ = false;
    return;  // AUTH accepted; PING follows
  }
  c.open = true;
  c.greetedAt.reset();
  if (role == Role::subscriptions) {
    for (const std::string& channel : self->channels_) self->sendSubscribe("SUBSCRIBE", channel);
  }
  self->updateState();
}

void RedisLink::lost(Role role) {
  connection(role) = Connection{};
  if (role == Role::commands) sent_.clear();
  updateState();
  retryLater();
}

void RedisLink::sweep() {
  const TimePoint now = clock_.now();
  auto late = [&](const std::optional<TimePoint>& since) { return since && *since + timeout_ <= now; };
  if (late(commands_.greetedAt) || late(subscriptions_.greetedAt)) return drop("does not answer");
  if (!sent_.empty() && late(sent_.front())) drop("stopped answering");
}

// Ends both connections now: what waits on them is answered as unavailable, and they are made again.
void RedisLink::drop(const std::string& why) {
  if (onProblem && up_) onProblem("Redis at " + address() + " " + why + "; reconnecting");
  for (Role role : {Role::commands, Role::subscriptions}) {
    if (redisAsyncContext* context = connection(role).context) {
      connection(role) = Connection{};
      redisAsyncFree(context);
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
    if (!commands_.context) connect(Role::commands);
    if (!subscriptions_.context) connect(Role::subscriptions);
  });
}

void RedisLink::updateState() {
  const bool now = commands_.open && subscriptions_.open;
  if (now == up_) return;
  up_ = now;
  if (onState) onState(up_);
}

RedisLink::Reply RedisLink::convert(const redisReply* reply) {
  Reply out;
  switch (reply->type) {
    case REDIS_REPLY_INTEGER:
      out.kind = Reply::Kind::integer;
      out.integer = reply->integer;
      break;
    case REDIS_REPLY_STRING:
      out.kind = Reply::Kind::text;
      out.text.assign(reply->str, reply->len);
      break;
    case REDIS_REPLY_STATUS:
      out.kind = Reply::Kind::status;
      out.text.assign(reply->str, reply->len);
      break;
    case REDIS_REPLY_ARRAY:
      out.kind = Reply::Kind::array;
      for (std::size_t i = 0; i < reply->elements; ++i) out.elements.push_back(convert(reply->element[i]));
      break;
    default:
      break;
  }
  return out;
}

void RedisLink::command(std::vector<std::string> args, ReplyDone done) {
  if (!commands_.open) {
    boost::asio::post(io_, [done = std::move(done)] { done(std::nullopt); });
    return;
  }
  send(args, std::move(done));
}

void RedisLink::send(const std::vector<std::string>& args, ReplyDone done) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  for (const std::string& a : args) {
    argv.push_back(a.data());
    lengths.push_back(a.size());
  }
  auto* held = new ReplyDone(std::move(done));
  sent_.push_back(clock_.now());
  if (redisAsyncCommandArgv(commands_.context, &RedisLink::onCommandReply, held, static_cast<int>(argv.size()),
                            argv.data(), lengths.data()) != REDIS_OK) {
    sent_.pop_back();
    boost::asio::post(io_, [held] {
      std::unique_ptr<ReplyDone> owned(held);
      (*owned)(std::nullopt);
    });
  }
}

void RedisLink::onCommandReply(redisAsyncContext* context, void* reply, void* privdata) {
  std::unique_ptr<ReplyDone> done(static_cast<ReplyDone*>(privdata));
  auto* self = static_cast<RedisLink*>(context->data);
  if (self->closing_) return;
  // Replies come in the order of the commands; a dropped link has forgotten its times already.
  if (context == self->commands_.context && !self->sent_.empty()) self->sent_.pop_front();
  const auto* r = static_cast<const redisReply*>(reply);
  if (!r || r->type == REDIS_REPLY_ERROR) return (*done)(std::nullopt);
  (*done)(convert(r));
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
  const char* argv[] = {verb.data(), channel.data()};
  const std::size_t lengths[] = {verb.size(), channel.size()};
  redisAsyncCommandArgv(subscriptions_.context, &RedisLink::onSubscriptionReply, nullptr, 2, argv, lengths);
}

void RedisLink::onSubscriptionReply(redisAsyncContext* context, void* reply, void*) {
  auto* self = static_cast<RedisLink*>(context->data);
  const auto* r = static_cast<const redisReply*>(reply);
  if (self->closing_ || !r || r->type != REDIS_REPLY_ARRAY || r->elements != 3) return;
  const redisReply* kind = r->element[0];
  if (kind->type != REDIS_REPLY_STRING || std::string_view(kind->str, kind->len) != "message") return;
  if (r->element[1]->type != REDIS_REPLY_STRING || r->element[2]->type != REDIS_REPLY_STRING) return;
  if (self->onMessage)
    self->onMessage(std::string(r->element[1]->str, r->element[1]->len),
                    std::string(r->element[2]->str, r->element[2]->len));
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
