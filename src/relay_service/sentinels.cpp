/*
 * Keeps two separate conversations with the sentinels: a question about the master's address, open
 * only while locate() waits for one, and a lasting subscription that hears of failovers. A
 * question goes from ask() to answered(), which either ends it or calls ask() for the next
 * sentinel. The subscription goes from listen() to heard(), and listenerLost() drops it. Neither
 * has a timer of its own, so sweep() must be called regularly for timeouts, pings and a new
 * subscription. Both start at first_, which answers, losses and distrust() move. Callbacks hold a
 * weak pointer to alive_, so one that comes after destruction does nothing.
 */
#include "relay_service/sentinels.h"

#include <charconv>
#include <sstream>

namespace kestrova::relay_service {

namespace {

// The whole text must be the number. "6379x" stops the parse before the end, "70000" and "-1"
// parse but are out of range, and an empty text is a parse error; each gives nothing.
std::optional<int> portNumber(const std::string& text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535) return std::nullopt;
  return value;
}

// A host name is at most 253 characters; anything longer, or empty, is no address.
std::optional<RedisAddress> address(const std::string& host, const std::string& port) {
  const auto number = portNumber(port);
  if (host.empty() || host.size() > 253 || !number) return std::nullopt;
  return RedisAddress{host, *number};
}

// Redis answers PING with a plain PONG on an ordinary connection but with an array starting with
// "pong" on a subscribed one, so both forms count.
bool isPong(const RedisReply& reply) {
  return (reply.kind == RedisReply::Kind::status && reply.text == "PONG") ||
         (reply.kind == RedisReply::Kind::array && !reply.elements.empty() &&
          reply.elements[0].kind == RedisReply::Kind::text && reply.elements[0].text == "pong");
}

}  // namespace

// Errors and nil also give nothing here; ask() tells them apart before calling, to report a
// clearer reason.
std::optional<RedisAddress> masterAddress(const RedisReply& reply) {
  if (reply.kind != RedisReply::Kind::array || reply.elements.size() != 2 ||
      reply.elements[0].kind != RedisReply::Kind::text || reply.elements[1].kind != RedisReply::Kind::text)
    return std::nullopt;
  return address(reply.elements[0].text, reply.elements[1].text);
}

std::optional<std::pair<RedisAddress, RedisAddress>> switchedMaster(const std::string& message,
                                                                    const std::string& master) {
  std::istringstream words(message);
  std::vector<std::string> parts;
  for (std::string word; parts.size() < 6 && words >> word;) parts.push_back(word);
  if (parts.size() != 5 || parts[0] != master) return std::nullopt;
  const auto from = address(parts[1], parts[2]);
  const auto to = address(parts[3], parts[4]);
  if (!from || !to) return std::nullopt;
  return std::pair(*from, *to);
}

// One round over the sentinels: `index` is the one being asked, `tried` counts those that failed,
// and `since` restarts for each, so the timeout applies per sentinel and not to the round.
struct Sentinels::Question {
  Located done;
  std::shared_ptr<RedisConnection> link;
  std::size_t index = 0;
  std::size_t tried = 0;
  TimePoint since;
  std::string why;  // the last sentinel's failure
};

Sentinels::Sentinels(boost::asio::io_context& io, std::vector<RedisAddress> sentinels, std::string master,
                     std::optional<std::string> password, const Clock& clock, const Limits& limits)
    : io_(io),
      sentinels_(std::move(sentinels)),
      master_(std::move(master)),
      password_(std::move(password)),
      clock_(clock),
      timeout_(limits.redisTimeout),
      pingInterval_(limits.redisPingInterval),
      maxReply_(limits.maxSentinelReply) {}

Sentinels::~Sentinels() {
  // Goes first, so that a callback run while the links close already finds us gone. A question
  // still open ends without its `done` being called.
  alive_.reset();
  if (question_ && question_->link) question_->link->close();
  if (listener_) listener_->close();
}

std::shared_ptr<RedisConnection> Sentinels::open(std::size_t index, std::function<void(const std::string&)> closed) {
  auto link = std::make_shared<RedisConnection>(io_, tls_, maxReply_);
  // Only a connection that fails says so: close() forgets onClosed, so one we let go of stays quiet.
  link->onClosed = [alive = std::weak_ptr<int>(alive_), closed = std::move(closed)](const std::string& why) {
    if (!alive.expired()) closed(why);
  };
  link->connect(sentinels_[index].host, sentinels_[index].port);
  return link;
}

void Sentinels::locate(Located done) {
  if (question_) {
    question_->done = std::move(done);
    return;
  }
  if (sentinels_.empty()) return done(std::nullopt, "no sentinel to ask");
  question_ = std::make_unique<Question>();
  question_->done = std::move(done);
  ask(first_);
}

void Sentinels::ask(std::size_t index) {
  Question& q = *question_;
  q.index = index;
  q.since = clock_.now();
  // True while `link` is still the one the question waits on. It only compares the pointer, so a
  // late reply from a link already dropped is ignored without touching it.
  auto current = [this, alive = std::weak_ptr<int>(alive_)](const RedisConnection* link) {
    return !alive.expired() && question_ && question_->link.get() == link;
  };
  q.link = open(index, [this](const std::string& why) { answered(std::nullopt, why); });
  RedisConnection* link = q.link.get();
  // The handlers hold the link as a raw pointer: a shared one stored in the link itself would keep
  // it alive for ever.
  link->onReady = [this, link, current] {
    if (password_) {
      link->command({"AUTH", *password_}, [this, link, current](std::optional<RedisReply> reply) {
        if (current(link) && reply && reply->kind == RedisReply::Kind::error)
          answered(std::nullopt, "refused the password: " + reply->text);
      });
    }
    // Sent without waiting for the answer to AUTH. If the password is refused, answered() lets go
    // of this link, and the reply to this command then fails the check below.
    link->command({"SENTINEL", "get-master-addr-by-name", master_},
                  [this, link, current](std::optional<RedisReply> reply) {
                    if (!current(link) || !reply) return;  // a closed connection says why itself
                    if (reply->kind == RedisReply::Kind::error)
                      return answered(std::nullopt, "answered " + reply->text);
                    if (reply->kind == RedisReply::Kind::nil)
                      return answered(std::nullopt, "does not know a master named " + master_);
                    const auto master = masterAddress(*reply);
                    answered(master, master ? "" : "answered with what is not an address");
                  });
  };
}

void Sentinels::answered(const std::optional<RedisAddress>& master, const std::string& why) {
  Question& q = *question_;
  // Taken out of the question before closing, so that callbacks run by close() no longer count as
  // current.
  auto link = std::move(q.link);
  if (link) link->close();
  if (!master) {
    q.why = "sentinel " + sentinels_[q.index].text() + " " + why;
    // With three sentinels and a start at 2, the order is 2, 0, 1; the third failure ends the
    // round.
    if (++q.tried < sentinels_.size()) return ask((q.index + 1) % sentinels_.size());
  } else {
    first_ = named_ = q.index;
  }
  // The question is cleared before `done` runs, so `done` may call locate() again and start a new
  // one. What is still needed from it is moved or copied out first.
  auto done = std::move(q.done);
  const std::string last = q.why;
  question_.reset();
  done(master, master ? "" : "no sentinel could say where master " + master_ + " is (" + last + ")");
}

void Sentinels::distrust() {
  // Counts from named_, not first_, so calling it twice does not skip a sentinel: with three,
  // named_ 2 gives 0 both times.
  if (!sentinels_.empty()) first_ = (named_ + 1) % sentinels_.size();
}

void Sentinels::listen() {
  if (listener_ || sentinels_.empty()) return;
  listening_ = first_;
  // Covers connecting, AUTH and SUBSCRIBE together; heard() clears it when the subscription is
  // confirmed, otherwise sweep() gives up after the timeout.
  since_ = clock_.now();
  pinged_.reset();
  listener_ = open(listening_, [this](const std::string&) { listenerLost(); });
  RedisConnection* link = listener_.get();
  link->onReady = [this, link, alive = std::weak_ptr<int>(alive_)] {
    if (password_) {
      link->command({"AUTH", *password_}, [this, link, alive](std::optional<RedisReply> reply) {
        if (!alive.expired() && listener_.get() == link && reply && reply->kind == RedisReply::Kind::error)
          listenerLost();
      });
    }
    link->send({"SUBSCRIBE", "+switch-master"});
  };
  link->onPushed = [this, alive = std::weak_ptr<int>(alive_)](RedisReply reply) {
    if (!alive.expired()) heard(reply);
  };
}

void Sentinels::heard(const RedisReply& reply) {
  if (isPong(reply)) {
    pinged_.reset();
    nextPing_ = clock_.now() + pingInterval_;
    return;
  }
  // Confirmations and messages both have three elements: the kind, the channel, and then a count
  // or the text.
  if (reply.kind != RedisReply::Kind::array || reply.elements.size() != 3 ||
      reply.elements[0].kind != RedisReply::Kind::text)
    return;
  if (reply.elements[0].text == "subscribe") {
    since_.reset();
    nextPing_ = clock_.now() + pingInterval_;
    return;
  }
  if (reply.elements[0].text != "message" || reply.elements[2].kind != RedisReply::Kind::text) return;
  const auto moved = switchedMaster(reply.elements[2].text, master_);
  if (moved && onSwitch) onSwitch(moved->first, moved->second);
}

// Leaves listener_ empty, which makes the next sweep() call listen(). Waiting for that sweep keeps
// a refusing sentinel from being reconnected to in a tight loop.
void Sentinels::listenerLost() {
  if (auto link = std::move(listener_)) link->close();
  since_.reset();
  pinged_.reset();
  // Listen to another one next time, unless another has answered a question since.
  if (first_ == listening_) first_ = (listening_ + 1) % sentinels_.size();
}

void Sentinels::sweep() {
  const TimePoint now = clock_.now();
  if (question_ && question_->link && question_->since + timeout_ <= now) answered(std::nullopt, "does not answer");
  if (!listener_) return listen();
  // Either wait may run out: for the subscription, or for a pong.
  if ((since_ && *since_ + timeout_ <= now) || (pinged_ && *pinged_ + timeout_ <= now)) return listenerLost();
  // One PING at a time: the next is due pingInterval_ after the last pong or, at first, after the
  // subscription.
  if (!since_ && !pinged_ && nextPing_ <= now) {
    pinged_ = now;
    listener_->send({"PING"});
  }
}

}  // namespace kestrova::relay_service
