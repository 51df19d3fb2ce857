#include "relay_service/redis_link.h"

#include "relay_service/redis_asio.h"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <boost/asio/post.hpp>
#include <boost/json.hpp>

namespace kestrova::relay_service {

namespace json = boost::json;

namespace {

const std::string kCodeKey = "kestrova-relay:code:";
const std::string kAnnouncementKey = "kestrova-relay:announce:";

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

RedisLink::RedisLink(boost::asio::io_context& io, std::string host, int port, const Clock& clock,
                     std::chrono::minutes announcementLife)
    : io_(io), host_(std::move(host)), port_(port), clock_(clock), announcementLife_(announcementLife), retry_(io) {}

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
  connection(role) = Connection{context, false};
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
  self->lost(context == self->commands_.context ? Role::commands : Role::subscriptions);
}

void RedisLink::connected(Role role) {
  connection(role).open = true;
  if (role == Role::subscriptions) {
    for (const std::string& channel : channels_) sendSubscribe("SUBSCRIBE", channel);
  }
  updateState();
}

void RedisLink::lost(Role role) {
  connection(role) = Connection{};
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
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  for (const std::string& a : args) {
    argv.push_back(a.data());
    lengths.push_back(a.size());
  }
  auto* held = new ReplyDone(std::move(done));
  if (redisAsyncCommandArgv(commands_.context, &RedisLink::onCommandReply, held, static_cast<int>(argv.size()),
                            argv.data(), lengths.data()) != REDIS_OK) {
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
