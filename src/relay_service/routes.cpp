/*
 * Answers one HTTP request with one reply, given to a callback that may run later, once the store
 * or the hub has answered. A request is routed by path and method; announcing, asking for a code
 * and pairing first spend from per-address buckets in the store and go on only if it allows them.
 * Keys from clients are checked and turned into channel names before the store or the hub sees
 * them. Pairing links the two sides: a code is taken from the store, and its channel says which
 * computer the hub must ask. Pending callbacks hold `this`, so the object and what it refers to
 * must outlive them.
 */
#include "relay_service/routes.h"

#include "relay_service/client_address.h"
#include "relay_service/names.h"
#include "relay_service/page.h"
#include "relay_service/pairing_codes.h"
#include "relay_service/redis_link.h"

#include <boost/json.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace kestrova::relay_service {

namespace json = boost::json;

namespace {

WatchReply jsonReply(const json::object& object) {
  WatchReply reply;
  reply.body = json::serialize(object);
  return reply;
}

// The same answer serves a key that cannot be one, a malformed or unknown code and a computer
// without an announcement, so a client cannot tell these cases apart.
WatchReply absentReply() { return errorReply(503, "computer not connected", WatchReply::Outcome::absent); }

// The request's JSON object, or nothing (a clear 400 follows).
std::optional<json::object> bodyObject(const Request& request) {
  boost::system::error_code error;
  // With an error code passed in, bad JSON is reported there instead of thrown. An empty body is
  // an error too, and valid JSON that is not an object, such as a list, is refused by the second
  // test.
  json::value value = json::parse(request.body, error);
  if (error || !value.is_object()) return std::nullopt;
  return std::move(value.as_object());
}

// A missing member and one of another type both give an empty string, so callers treat {"key": 5}
// just like {}.
std::string textMember(const json::object& object, std::string_view name) {
  const json::value* v = object.if_contains(name);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Without a '?' find gives npos, and substr then keeps the whole target. The result is a view into
// the target and lives no longer than it.
std::string_view pathOf(std::string_view target) { return target.substr(0, target.find('?')); }

// At most `limit` bytes, cut before a UTF-8 continuation byte so that a character is never split.
std::string capped(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // text[end] is the first byte to be dropped. If it continues a character, the cut moves back to
  // that character's first byte, which goes too. With limit 2, "aé" (61 C3 A9) has A9 at 2, so end
  // becomes 1 and "a" is left. The length test above keeps the index in range.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

WatchReply tooOften(std::chrono::seconds wait) {
  WatchReply reply = errorReply(429, "too many requests from this address, try again later");
  reply.retryAfter = wait;
  return reply;
}

WatchReply unavailable() { return errorReply(503, "relay storage unavailable, try again shortly"); }

// The buckets of one route for one client: an IPv6 client at its /64, /56 and /48 together.
std::vector<Bucket> bucketsOf(std::string_view route, const Request& request, int per64, int per56, int per48) {
  // The route is part of the bucket's name, so announcements, code requests and pairing guesses
  // from one address are counted apart.
  const std::string prefix = std::string(route) + ":";
  // IPv4 clients get one bucket, with the limit meant for a /64. Mapped addresses (::ffff:a.b.c.d)
  // must be caught here: they all share their first 64 bits, so the IPv6 buckets below would count
  // every such client as one.
  if (request.address.is_v4() || (request.address.is_v6() && request.address.to_v6().is_v4_mapped()))
    return {{prefix + networkKey(request.address, 32), per64}};
  return {{prefix + networkKey(request.address, 64), per64},
          {prefix + networkKey(request.address, 56), per56},
          {prefix + networkKey(request.address, 48), per48}};
}

}  // namespace

// `redis` may be null: the health and metrics replies then leave Redis out. Nothing passed in is
// owned here.
Routes::Routes(const Clock& clock, const Limits& limits, Metrics& metrics, Hub& hub, Store& store, RedisLink* redis)
    : clock_(clock), limits_(limits), metrics_(metrics), hub_(hub), store_(store), redis_(redis) {}

// Accepts exactly /m/<key>/connect, with the query ignored. For "/m/K/connect?v=1" the rest is
// "K/connect" and the first slash is at 1, which leaves "/connect". "/m/K/x/connect" leaves
// "/x/connect" and gives nothing.
std::optional<std::string> Routes::computerChannel(std::string_view target) {
  const std::string_view path = pathOf(target);
  if (!path.starts_with("/m/")) return std::nullopt;
  const std::string_view rest = path.substr(3);
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos || rest.substr(slash) != "/connect") return std::nullopt;
  const std::string_view key = rest.substr(0, slash);
  if (!plausibleKey(key)) return std::nullopt;
  return channelOf(key);
}

void Routes::handle(const Request& request, Respond respond) {
  const std::string_view path = pathOf(request.target);
  if (path.starts_with("/m/")) {
    // Split from the full target, not from `path`, so that the query stays with the rest:
    // "/m/K/tasks?d=1" gives key "K" and rest "/tasks?d=1", and "/m/K?d=1" gives rest "?d=1". Both
    // are views into the request, so watch() must copy what it needs after it returns.
    const std::string_view afterM = std::string_view(request.target).substr(3);
    const std::size_t end = afterM.find_first_of("/?");
    const std::string_view key = afterM.substr(0, end);
    const std::string_view rest = end == std::string_view::npos ? std::string_view() : afterM.substr(end);
    return watch(request, key, rest, std::move(respond));
  }
  // Pages come before the fixed routes; an empty result means the path is not a page's and the
  // search goes on.
  if (auto page = pageReply(request)) return respond(std::move(*page));
  const bool post = request.method == "POST";
  const bool get = request.method == "GET" || request.method == "HEAD";
  // Holds `respond` by reference, so it may be called only in this function and before `respond`
  // is moved away. In the conditionals below only one side runs, which keeps to that.
  auto wrongMethod = [&] {
    ++metrics_.rejected;
    respond(errorReply(405, "method not allowed"));
  };
  if (path == "/health") return get ? respond(health()) : wrongMethod();
  // Liveness: the loop answers. Readiness: the node takes new computers and requests. A node whose Redis is
  // down stays ready, since it still serves the computers connected to it; only draining makes it unready.
  auto fine = [] {
    WatchReply reply;
    reply.body = R"({"ok":true})";
    return reply;
  };
  if (path == "/livez") return get ? respond(fine()) : wrongMethod();
  if (path == "/readyz") {
    if (!get) return wrongMethod();
    return respond(draining_ ? errorReply(503, "draining") : fine());
  }
  if (path == "/metrics") {
    if (!get) return wrongMethod();
    if (!request.local) return respond(errorReply(403, "metrics are served to this machine only"));
    return respond(metrics());
  }
  if (path == "/announce") return post ? announce(request, std::move(respond)) : wrongMethod();
  if (path == "/code") return post ? code(request, std::move(respond)) : wrongMethod();
  if (path == "/pair") return post ? pair(request, std::move(respond)) : wrongMethod();
  ++metrics_.rejected;
  respond(errorReply(404, "not found"));
}

WatchReply Routes::health() const {
  json::object body{
      {"ok", true}, {"version", KESTROVA_VERSION}, {"node", hub_.node()}, {"computers", hub_.computers()}};
  WatchReply reply;
  if (redis_) {
    body["redis"] = redis_->up() ? "up" : "down";
    // With Sentinel the master changes: say which one is in use (or being tried).
    if (const std::string master = redis_->masterInUse(); !master.empty()) body["redis_master"] = master;
    // Status 503 and "ok": false go together, so a probe may read either. Unlike /readyz, this
    // reply depends on Redis.
    if (!redis_->up()) {
      body["ok"] = false;
      if (!redis_->problemNow().empty()) body["problem"] = redis_->problemNow();
      reply.status = 503;
    }
  }
  reply.body = json::serialize(body);
  return reply;
}

WatchReply Routes::metrics() const {
  std::string text;
  // Writes one metric in the Prometheus text format. Name and help go in unescaped, so they must
  // hold no line break or backslash.
  auto line = [&](std::string_view name, std::string_view help, std::string_view type, std::uint64_t value) {
    text += "# HELP kestrova_relay_" + std::string(name) + " " + std::string(help) + "\n";
    text += "# TYPE kestrova_relay_" + std::string(name) + " " + std::string(type) + "\n";
    text += "kestrova_relay_" + std::string(name) + " " + std::to_string(value) + "\n";
  };
  line("computers_connected", "Computers with a WebSocket open on this node.", "gauge", hub_.computers());
  line("requests_waiting", "Watch requests waiting for a reply on this node.", "gauge", hub_.outstanding());
  line("requests_relayed_total", "Watch requests answered by their computer.", "counter", metrics_.requestsRelayed);
  line("errors_absent_total", "Requests for a computer that is not connected (or a wrong key or code).", "counter",
       metrics_.absent);
  line("errors_timeout_total", "Requests whose computer did not answer in time.", "counter", metrics_.timeouts);
  line("errors_busy_total", "Requests refused because too many were waiting for one computer.", "counter",
       metrics_.busy);
  line("errors_unavailable_total", "Requests refused because Redis was unreachable.", "counter", metrics_.unavailable);
  line("errors_rejected_total", "Malformed or oversized requests and unknown routes.", "counter", metrics_.rejected);
  line("errors_malformed_messages_total", "WebSocket messages from computers that were not replies.", "counter",
       metrics_.malformedMessages);
  line("codes_issued_total", "Pairing codes made.", "counter", metrics_.codesIssued);
  line("pairings_total", "Pairing questions passed to a computer.", "counter", metrics_.pairings);
  line("requests_rate_limited_total", "Announcements and code requests refused because an address asked too often.",
       "counter", metrics_.rateLimited);
  line("connections_refused_total", "Connections closed at once: too many from one address, or the node was full.",
       "counter", metrics_.connectionsRefused);
  line("connections_evicted_total", "Idle anonymous connections closed to make room for new ones.", "counter",
       metrics_.connectionsEvicted);
  line("connections_timed_out_total", "Connections closed for a late head or handshake, silence or a stalled write.",
       "counter", metrics_.connectionsTimedOut);
  line("guesses_refused_total", "Pairing attempts refused because the client guessed too often.", "counter",
       metrics_.guessesRefused);
  // Left out entirely on a node without Redis, rather than shown as zero.
  if (redis_) {
    line("redis_failures_total", "Links to Redis that failed, were refused, stalled or were lost.", "counter",
         metrics_.redisFailures);
    line("bus_rejected_total", "Bus messages not sealed by a node of the cluster, altered, replayed or stale.",
         "counter", metrics_.busRejected);
  }
  WatchReply reply;
  reply.body = std::move(text);
  reply.contentType = "text/plain; version=0.0.4";
  return reply;
}

// Exactly one of three paths uses `respond`: storage failed (503), the client must wait (429 with
// the time), or `next` takes it over. A failed store refuses the request instead of letting it
// through uncounted.
void Routes::limited(const std::vector<Bucket>& buckets, std::chrono::seconds window, Respond respond,
                     std::function<void(Respond)> next) {
  store_.take(buckets, window,
              [this, respond = std::move(respond), next = std::move(next)](bool ok, std::chrono::seconds wait) mutable {
                if (!ok) return respond(unavailable());
                if (wait.count() > 0) {
                  ++metrics_.rateLimited;
                  return respond(tooOften(wait));
                }
                next(std::move(respond));
              });
}

void Routes::announce(const Request& request, Respond respond) {
  const int n = limits_.announcesPerWindow;
  // Wider networks get larger allowances, so moving between /64s helps a client only up to the
  // /48's limit: with n = 10 they are 10, 20 and 40. The request is copied into the callback,
  // since the store may answer after the caller's reference has ended. The body is not parsed yet,
  // so a malformed one spends from the buckets as well.
  limited(bucketsOf("announce", request, n, 2 * n, 4 * n), limits_.rateWindow, std::move(respond),
          [this, request](Respond respond) { announced(request, std::move(respond)); });
}

void Routes::announced(const Request& request, Respond respond) {
  const auto body = bodyObject(request);
  const std::string key = body ? textMember(*body, "key") : std::string();
  // An unreadable body arrives here as an empty key. Reading *body further down relies on
  // plausibleKey() refusing the empty string.
  if (!plausibleKey(key)) {
    ++metrics_.rejected;
    return respond(errorReply(400, "expected a JSON object with \"key\", \"name\" and \"tz\""));
  }
  // A missing name or zone is stored as empty text rather than refused; only the key is required.
  // Both limits count bytes, not characters.
  Announcement a{capped(textMember(*body, "name"), limits_.maxName), capped(textMember(*body, "tz"), limits_.maxZone),
                 clock_.now()};
  store_.putAnnouncement(channelOf(key), a, [respond = std::move(respond)](bool ok) {
    if (!ok) return respond(errorReply(503, "relay storage unavailable, try again shortly"));
    respond(jsonReply({{"ok", true}}));
  });
}

void Routes::code(const Request& request, Respond respond) {
  const int n = limits_.codesPerWindow;
  limited(bucketsOf("code", request, n, 2 * n, 4 * n), limits_.rateWindow, std::move(respond),
          [this, request](Respond respond) { codeAsked(request, std::move(respond)); });
}

void Routes::codeAsked(const Request& request, Respond respond) {
  const auto body = bodyObject(request);
  const std::string key = body ? textMember(*body, "key") : std::string();
  if (!plausibleKey(key)) {
    ++metrics_.rejected;
    return respond(errorReply(400, "expected a JSON object with \"key\" and \"name\""));
  }
  // At most five codes are drawn before giving up.
  storeCode(channelOf(key), 5, std::move(respond));
}

// Calls itself from the store's callback with one attempt fewer while the drawn code is taken:
// started with 5, it draws at 5, 4, 3, 2 and 1, then answers 503. A storage failure ends it at
// once, without another draw.
void Routes::storeCode(const std::string& channel, int attempts, Respond respond) {
  const std::string code = makeCode();
  const CodeEntry entry{channel, clock_.now() + limits_.codeLife};
  // The store is given the code's name, not the code, and lookUpCode() finds the entry only by
  // making the name the same way. The code itself is kept in the callback for the reply.
  store_.putCode(store_.codeName(code), entry,
                 [this, code, channel, attempts, respond = std::move(respond)](bool ok, bool stored) mutable {
                   if (!ok) return respond(errorReply(503, "relay storage unavailable, try again shortly"));
                   if (stored) {
                     ++metrics_.codesIssued;
                     return respond(jsonReply({{"code", code}}));
                   }
                   // Another live code has these letters: draw again.
                   if (attempts <= 1) return respond(errorReply(503, "no free pairing code, try again shortly"));
                   storeCode(channel, attempts - 1, std::move(respond));
                 });
}

void Routes::pair(const Request& request, Respond respond) {
  const auto body = bodyObject(request);
  // Answered before any bucket is touched, so a body that is not a JSON object costs no guess.
  if (!body) {
    ++metrics_.rejected;
    return respond(errorReply(400, "expected a JSON object with \"code\" and \"watch\""));
  }
  const std::optional<std::string> code = normalizeCode(textMember(*body, "code"));
  const json::value* watchName = body->if_contains("watch");
  // The watch's name is percent-encoded so that it stays one parameter: "A&B" becomes
  // "/pairask?watch=A%26B". Without a text name the question goes out with no parameter.
  std::string target = "/pairask";
  if (watchName && watchName->is_string())
    target += "?watch=" + boost::urls::encode(watchName->get_string(), boost::urls::unreserved_chars);
  // The guess is counted before its code is looked up: guesses sent at once are counted one by one.
  auto guesses = bucketsOf("guess", request, limits_.wrongCodes, limits_.wrongCodesPer56, limits_.wrongCodesPer48);
  store_.take(guesses, limits_.wrongCodeWindow,
              [this, code, target, guesses, respond = std::move(respond)](bool ok, std::chrono::seconds wait) mutable {
                if (!ok) return respond(errorReply(503, "relay storage unavailable, try again shortly"));
                if (wait.count() > 0) {
                  ++metrics_.guessesRefused;
                  WatchReply reply = errorReply(429, "too many wrong codes, try again later");
                  reply.retryAfter = wait;
                  return respond(std::move(reply));
                }
                // Tested only now, so that a malformed code costs a guess like a wrong one; it is
                // not given back.
                if (!code) {
                  ++metrics_.absent;
                  return respond(absentReply());
                }
                lookUpCode(*code, target, std::move(guesses), std::move(respond));
              });
}

void Routes::lookUpCode(const std::string& code, const std::string& target, std::vector<Bucket> guesses,
                        Respond respond) {
  const std::string codeName = store_.codeName(code);
  // Takes the code out before the computer is asked. The guesses travel along so that exactly the
  // buckets charged in pair() can be credited.
  store_.takeCode(codeName, [this, codeName, target, guesses = std::move(guesses), respond = std::move(respond)](
                                bool ok, std::optional<CodeEntry> entry) mutable {
    if (!ok) return respond(errorReply(503, "relay storage unavailable, try again shortly"));
    if (!entry) {
      // Reached only by a well-formed code that has no entry; the guess stays spent.
      store_.wrongCode();
      ++metrics_.absent;
      return respond(absentReply());
    }
    // A right code was no guess.
    store_.giveBack(guesses);
    ++metrics_.pairings;
    // The entry is copied into the callback because it may be needed for the restore. It goes back
    // with its first expiry time, so trying again does not lengthen a code's life. Any other
    // outcome leaves the code used up.
    hub_.forward(
        entry->channel, "GET", target, limits_.pairTimeout,
        [this, codeName, entry = *entry, respond = std::move(respond)](WatchReply reply) {
          // The code was not used up if its computer was away: the user may try again.
          if (reply.outcome == WatchReply::Outcome::absent || reply.outcome == WatchReply::Outcome::unavailable)
            store_.restoreCode(codeName, entry);
          // The reply does not wait for the restore, which reports no result.
          respond(std::move(reply));
        });
  });
}

void Routes::watch(const Request& request, std::string_view key, std::string_view rest, Respond respond) {
  // A key that cannot be one is answered as a computer that is not there.
  if (!plausibleKey(key)) {
    ++metrics_.absent;
    return respond(absentReply());
  }
  const std::string channel = channelOf(key);
  // Nothing after the key: the name and zone come from the stored announcement, and the computer
  // is not asked. "/m/K/" does not belong here, since its rest is "/"; it is forwarded.
  if (rest.empty() || rest.starts_with('?')) {
    if (request.method != "GET" && request.method != "HEAD") {
      ++metrics_.rejected;
      return respond(errorReply(405, "method not allowed"));
    }
    store_.getAnnouncement(channel, [this, respond = std::move(respond)](bool ok, std::optional<Announcement> a) {
      if (!ok) return respond(errorReply(503, "relay storage unavailable, try again shortly"));
      if (!a) {
        ++metrics_.absent;
        return respond(absentReply());
      }
      respond(jsonReply({{"name", a->name}, {"tz", a->tz}}));
    });
    return;
  }
  // Everything else goes to the computer with its slash and query kept, such as "/tasks?d=1".
  // `rest` is copied because it points into the request.
  hub_.forward(channel, request.method, std::string(rest), limits_.replyTimeout, std::move(respond));
}

}  // namespace kestrova::relay_service
