/*
 * Turns settings from a file and from the command line into one RelayOptions, or into a message
 * for the person who wrote them. configFileOptions() rewrites the file's settings as command-line
 * arguments, and parseRelayOptions() puts these before the real ones and reads the joined list
 * once, front to back. A later single value replaces an earlier one, which is how the command line
 * wins. Rules that span several options are checked after the whole list is read, because their
 * parts may come in any order and from either source.
 */
#include "relay_service/options.h"

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/parsers.hpp>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <utility>

namespace kestrova::relay_service {

namespace {

// "HOST:PORT", "[IPv6]:PORT" or ":PORT" (every address).
bool splitAddress(const std::string& text, std::string& host, int& port) {
  // The last colon separates the port, so the colons of a bracketed IPv6 address stay in the host:
  // "[::]:443" splits into "[::]" and "443", and the brackets are then cut off to leave "::".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::string h = text.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  const std::string p = text.substr(colon + 1);
  int value = 0;
  // from_chars stops at the first character that is no digit, so the end has to be compared as
  // well, or "8080x" would pass as 8080. It accepts a minus sign, hence the test for negative
  // values. Port 0 passes here; callers that cannot use it refuse it themselves.
  const auto [end, error] = std::from_chars(p.data(), p.data() + p.size(), value);
  if (error != std::errc() || end != p.data() + p.size() || p.empty() || value < 0 || value > 65535) return false;
  if (!h.empty()) host = h;
  port = value;
  return true;
}

// A whole number from `lowest` to `highest`, written in full.
bool wholeNumber(const std::string& text, long long lowest, long long highest, long long& value) {
  // A number too large for long long comes back as an error rather than wrapped. `value` may
  // already hold an out-of-range number when the result is false, so use it only after true.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && !text.empty() && value >= lowest &&
         value <= highest;
}

// The limits an operator may set, each by an option of its own name.
struct LimitOption {
  const char* name;
  long long lowest;
  long long highest;
  const char* unit;  // for the error message
  // A plain function pointer is enough because the lambdas below capture nothing, which also lets
  // the table be constexpr.
  void (*set)(Limits&, long long);
};
// Both bounds are inclusive and are quoted in the error message. Every lower bound is at least 1,
// so the casts to size_t never see a negative number. A new row works on the command line and in
// the configuration file at once, but the help text has to be extended by hand.
constexpr LimitOption kLimitOptions[] = {
    {"--max-connections", 1, 10'000'000, "connections",
     [](Limits& l, long long v) { l.maxConnections = static_cast<std::size_t>(v); }},
    {"--max-per-address", 1, 1'000'000, "connections",
     [](Limits& l, long long v) { l.maxPerAddress = static_cast<std::size_t>(v); }},
    {"--max-unfinished-per-address", 1, 1'000'000, "connections",
     [](Limits& l, long long v) { l.maxUnfinishedPerAddress = static_cast<std::size_t>(v); }},
    {"--max-outstanding", 1, 100'000, "requests",
     [](Limits& l, long long v) { l.maxOutstanding = static_cast<std::size_t>(v); }},
    {"--max-message", 64 * 1024, 64 * 1024 * 1024, "bytes",
     [](Limits& l, long long v) { l.maxMessage = static_cast<std::size_t>(v); }},
    {"--reply-timeout", 13, 600, "seconds", [](Limits& l, long long v) { l.replyTimeout = std::chrono::seconds(v); }},
    {"--idle-timeout", 30, 3600, "seconds", [](Limits& l, long long v) { l.idleTimeout = std::chrono::seconds(v); }},
    {"--head-timeout", 1, 600, "seconds", [](Limits& l, long long v) { l.headTimeout = std::chrono::seconds(v); }},
};

}  // namespace

// Appends to `options` in the order of the file. When it fails, settings read before the bad one
// may already have been added, so the caller must drop the list.
bool configFileOptions(const std::string& path, std::vector<std::string>& options, std::string& error) {
  std::ifstream file(path);
  if (!file) {
    error = "cannot read the configuration file " + path;
    return false;
  }
  namespace po = boost::program_options;
  // Boost reports a line it cannot parse by throwing; the catch below turns that into the same
  // false-and-message result as the other failures.
  try {
    // Every name is taken as it stands and checked as an option afterwards, so the file and the command line
    // know the same names.
    const po::parsed_options parsed = po::parse_config_file(file, po::options_description(), true);
    for (const po::option& setting : parsed.options) {
      const std::string name = "--" + setting.string_key;
      const std::string value = setting.value.empty() ? std::string() : setting.value.front();
      // parseRelayOptions() looks for --config only on the command line, before the file is read,
      // so a nested one could not be followed.
      if (name == "--config") {
        error = path + ": a configuration file cannot name another";
        return false;
      }
      if (name == "--redis-tls") {
        // A switch: "yes" or "true" turns it on, "no" or "false" leaves it off.
        if (value == "yes" || value == "true" || value == "1") {
          // Pushed without a value, because parseRelayOptions() turns TLS on whenever it meets
          // this name and does not look at a value. A "no" therefore has to push nothing at all.
          options.push_back(name);
        } else if (value != "no" && value != "false" && value != "0") {
          error = path + ": redis-tls is yes or no, not \"" + value + "\"";
          return false;
        }
        continue;
      }
      // Name and value stay in one argument, so an empty value, or one with spaces or leading
      // dashes, cannot be taken for another option, and a setting from the file cannot swallow the
      // first command-line argument. "listen = :8080" becomes "--listen=:8080".
      options.push_back(name + "=" + value);
    }
  } catch (const po::error& e) {
    error = path + ": " + e.what();
    return false;
  }
  return true;
}

// Stops at the first problem and returns with `error` set and the options only partly filled in,
// so callers must look at `error` before using them.
ParsedRelayOptions parseRelayOptions(const std::vector<std::string>& commandLine) {
  ParsedRelayOptions parsed;
  RelayOptions& o = parsed.options;
  // The configuration file's settings go first, so that the command line has the last word.
  std::vector<std::string> args;
  // The file has to be found before anything else is read, since its settings go in front. Only
  // the first --config is loaded.
  for (std::size_t i = 0; i < commandLine.size(); ++i) {
    const std::string& arg = commandLine[i];
    if (arg != "--config" && !arg.starts_with("--config=")) continue;
    if (arg == "--config" && i + 1 == commandLine.size()) {
      parsed.error = "--config needs a value";
      return parsed;
    }
    // 9 is the length of "--config=".
    o.configFile = arg == "--config" ? commandLine[i + 1] : arg.substr(9);
    if (!configFileOptions(*o.configFile, args, parsed.error)) return parsed;
    break;
  }
  // Marks the border in `args`: indexes below it came from the file, the rest from the command
  // line.
  const std::size_t fromFile = args.size();
  // Set by the first sentinel from the command line, which clears the list once. With A and B in
  // the file and C and D on the command line, C empties the list and is added, then D joins it,
  // leaving C and D.
  bool sentinelsOnCommandLine = false;
  for (std::size_t i = 0; i < commandLine.size(); ++i) {
    if (commandLine[i] == "--config") {
      // Steps over the file name too, which would otherwise be read as an unknown option.
      ++i;
    } else if (!commandLine[i].starts_with("--config=")) {
      args.push_back(commandLine[i]);
    }
  }
  // The port cannot show whether --listen was given, because 0 is both its default and an accepted
  // value.
  bool listenGiven = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> value;
    // Only the first equals sign splits, so "--redis-user=a=b" gives the value "a=b".
    if (const std::size_t eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // Returns the value after the equals sign or else the next argument, moving `i` past it, so
    // call it once per option. The next argument is taken even if it starts with dashes. On
    // nullopt the error is already set and the caller only has to return.
    auto take = [&]() -> std::optional<std::string> {
      if (value) return value;
      if (i + 1 < args.size()) return args[++i];
      parsed.error = name + " needs a value";
      return std::nullopt;
    };
    // Reading goes on after --help and --version, so a bad option later in the list still sets an
    // error.
    if (name == "--help" || name == "-h") {
      o.help = true;
    } else if (name == "--version") {
      o.version = true;
    } else if (name == "--listen") {
      const auto v = take();
      if (!v) return parsed;
      if (!splitAddress(*v, o.listenHost, o.listenPort)) {
        parsed.error = "--listen expects ADDRESS:PORT, for example 0.0.0.0:8080, not \"" + *v + "\"";
        return parsed;
      }
      listenGiven = true;
    } else if (name == "--redis") {
      const auto v = take();
      if (!v) return parsed;
      // Local variables keep the options untouched until the address has passed. Unlike --listen,
      // a Redis address needs a host and a port other than 0, as it is a place to connect to.
      std::string host;
      int port = 0;
      if (!splitAddress(*v, host, port) || host.empty() || port == 0) {
        parsed.error = "--redis expects HOST:PORT, for example 127.0.0.1:6379, not \"" + *v + "\"";
        return parsed;
      }
      o.redisHost = host;
      o.redisPort = port;
    } else if (name == "--redis-sentinel") {
      const auto v = take();
      if (!v) return parsed;
      RedisAddress sentinel;
      if (!splitAddress(*v, sentinel.host, sentinel.port) || sentinel.host.empty() || sentinel.port == 0) {
        parsed.error = "--redis-sentinel expects HOST:PORT, for example 10.0.0.7:26379, not \"" + *v + "\"";
        return parsed;
      }
      // Sentinels on the command line replace the configuration file's rather than adding to them.
      if (i >= fromFile && !std::exchange(sentinelsOnCommandLine, true)) o.redisSentinels.clear();
      o.redisSentinels.push_back(sentinel);
    } else if (name == "--redis-master") {
      // The assignment is also the test: nullopt means no value was left. The file options below
      // use the same form, and a repeated one replaces the earlier value.
      if (!(o.redisMaster = take())) return parsed;
      // "--redis-master=" does give a value, an empty one, so presence alone would not catch it.
      if (o.redisMaster->empty() || o.redisMaster->find_first_of(" \t\r\n") != std::string::npos) {
        parsed.error = "--redis-master expects the name the sentinels monitor, without spaces";
        return parsed;
      }
    } else if (name == "--redis-sentinel-password-file") {
      if (!(o.redisSentinelPasswordFile = take())) return parsed;
    } else if (name == "--redis-password-file") {
      if (!(o.redisPasswordFile = take())) return parsed;
    } else if (name == "--redis-user") {
      if (!(o.redisUser = take())) return parsed;
    } else if (name == "--cluster-secret-file") {
      if (!(o.clusterSecretFile = take())) return parsed;
    } else if (name == "--redis-tls") {
      o.redisTls = true;
    } else if (name == "--redis-ca-file") {
      if (!(o.redisCaFile = take())) return parsed;
    } else if (name == "--redis-cert-file") {
      if (!(o.redisCertFile = take())) return parsed;
    } else if (name == "--redis-key-file") {
      if (!(o.redisKeyFile = take())) return parsed;
    } else if (name == "--trust-proxy") {
      const auto v = take();
      if (!v) return parsed;
      const auto range = parseAddressRange(*v);
      if (!range) {
        parsed.error = "--trust-proxy expects an address or ADDRESS/BITS, for example 127.0.0.1/32, not \"" + *v + "\"";
        return parsed;
      }
      // Ranges add up across the file and the command line, unlike the sentinels.
      o.trustedProxies.push_back(*range);
    } else if (const auto limit = std::find_if(std::begin(kLimitOptions), std::end(kLimitOptions),
                                               [&](const LimitOption& l) { return name == l.name; });
               limit != std::end(kLimitOptions)) {
      const auto v = take();
      if (!v) return parsed;
      long long number = 0;
      if (!wholeNumber(*v, limit->lowest, limit->highest, number)) {
        parsed.error = name + " expects " + limit->unit + " from " + std::to_string(limit->lowest) + " to " +
                       std::to_string(limit->highest) + ", not \"" + *v + "\"";
        return parsed;
      }
      // The row found by name supplies both the check and the setter: "--idle-timeout=90" lies
      // within 30 to 3600 and sets idleTimeout to 90 seconds, while 20 is refused before it gets
      // here.
      limit->set(o.limits, number);
    } else if (name == "--drain-time") {
      const auto v = take();
      if (!v) return parsed;
      int seconds = -1;
      const auto [end, error] = std::from_chars(v->data(), v->data() + v->size(), seconds);
      // 0 is allowed and means stopping at once; "30s" fails because the whole text must be used
      // up.
      if (error != std::errc() || end != v->data() + v->size() || seconds < 0 || seconds > 3600) {
        parsed.error = "--drain-time expects whole seconds from 0 to 3600, not \"" + *v + "\"";
        return parsed;
      }
      o.drainSeconds = seconds;
    } else if (name == "--tls-cert") {
      if (!(o.tlsCert = take())) return parsed;
    } else if (name == "--tls-key") {
      if (!(o.tlsKey = take())) return parsed;
    } else {
      // No value has been taken on this path, so args[i] is still the argument as written. Stray
      // words without dashes end up here too.
      parsed.error = "unknown option " + args[i];
      return parsed;
    }
  }
  // Leaves before the checks below, or --help alone would be answered with a demand for --listen.
  if (o.help || o.version) return parsed;
  // Either way of finding Redis satisfies the options that depend on it.
  const bool redis = o.redisHost || !o.redisSentinels.empty();
  // One chain, so only the first broken rule is reported.
  if (!listenGiven) {
    parsed.error = "--listen ADDRESS:PORT is required";
  } else if (o.redisHost && !o.redisSentinels.empty()) {
    parsed.error = "--redis and --redis-sentinel exclude each other: with Sentinel, the sentinels say where Redis is";
  } else if (!o.redisSentinels.empty() && !o.redisMaster) {
    parsed.error = "--redis-sentinel needs --redis-master NAME (the name the sentinels monitor)";
  } else if (o.redisMaster && o.redisSentinels.empty()) {
    parsed.error = "--redis-master needs --redis-sentinel";
  } else if (o.redisSentinelPasswordFile && o.redisSentinels.empty()) {
    parsed.error = "--redis-sentinel-password-file needs --redis-sentinel";
  } else if (o.redisPasswordFile && !redis) {
    parsed.error = "--redis-password-file needs --redis";
  } else if (o.redisUser && !redis) {
    parsed.error = "--redis-user needs --redis";
  } else if (o.clusterSecretFile && !redis) {
    // Redis without this option passes, as the help text also allows the secret to come from the
    // environment.
    parsed.error = "--cluster-secret-file needs --redis (a node alone has no cluster)";
  } else if (o.redisTls && !redis) {
    parsed.error = "--redis-tls needs --redis";
  } else if ((o.redisCaFile || o.redisCertFile || o.redisKeyFile) && !o.redisTls) {
    // Names the first of the three that is present, in the order CA, certificate, key.
    parsed.error = std::string(o.redisCaFile     ? "--redis-ca-file"
                               : o.redisCertFile ? "--redis-cert-file"
                                                 : "--redis-key-file") +
                   " needs --redis-tls";
  } else if (o.redisCertFile.has_value() != o.redisKeyFile.has_value()) {
    // The two has_value() results differ exactly when one of the pair was given without the other.
    parsed.error = "--redis-cert-file and --redis-key-file go together";
  } else if (o.tlsCert.has_value() != o.tlsKey.has_value()) {
    parsed.error = "--tls-cert and --tls-key go together";
  } else if (o.limits.maxUnfinishedPerAddress > o.limits.maxPerAddress) {
    // Compares the final values, defaults included: with the default of 32 unfinished connections
    // that the help text states, --max-per-address 16 alone is refused until the other limit is
    // lowered too.
    parsed.error = "--max-unfinished-per-address cannot be more than --max-per-address";
  }
  return parsed;
}

// The names, defaults and ranges in this text are typed by hand and not taken from Limits or
// kLimitOptions, so change them together. The raw string keeps line breaks and spacing as they
// stand and ends at the first closing parenthesis followed by a quote.
std::string relayHelpText() {
  return R"(Usage: kestrova-relay --listen ADDRESS:PORT [--redis HOST:PORT --cluster-secret-file FILE
                      [--redis-user NAME] [--redis-password-file FILE]
                      [--redis-tls [--redis-ca-file FILE] [--redis-cert-file FILE --redis-key-file FILE]]]
                      [--redis-sentinel HOST:PORT... --redis-master NAME
                      [--redis-sentinel-password-file FILE] (in place of --redis)]
                      [--tls-cert FILE --tls-key FILE] [--trust-proxy ADDRESS/BITS]...
                      [--drain-time SECONDS] [--config FILE] [LIMITS]

The relay through which the Kestrova watch reaches its computer away from the local network.
Computers keep a WebSocket open at /m/KEY/connect; watches send their requests to /m/KEY/...

  --listen ADDRESS:PORT   where to accept connections, for example 0.0.0.0:8080 or [::]:443
  --redis HOST:PORT       run as one of several nodes sharing routes, pairing codes and
                          announcements through Redis; without it everything stays in memory
  --cluster-secret-file FILE
                          required with --redis: the secret every node of the cluster shares,
                          read from the file's first line (at least 32 characters; make one
                          with openssl rand -base64 48); or set KESTROVA_RELAY_CLUSTER_SECRET.
                          Only nodes with it can speak on the bus or read what they keep in Redis
  --redis-sentinel HOST:PORT
                          in place of --redis: ask these Redis Sentinels (give it once for
                          each) where the master is, and follow it when they fail over
  --redis-master NAME     with --redis-sentinel: the master's name the sentinels monitor
  --redis-sentinel-password-file FILE
                          the sentinels' own password, read from the file's first line; or
                          set KESTROVA_RELAY_REDIS_SENTINEL_PASSWORD
  --redis-user NAME       log in to Redis as this ACL user (AUTH NAME PASSWORD); or set
                          KESTROVA_RELAY_REDIS_USER
  --redis-password-file FILE
                          the Redis password, read from the file's first line; or set
                          KESTROVA_RELAY_REDIS_PASSWORD (never give it on the command line)
  --redis-tls             speak TLS to Redis; its certificate must name the HOST of --redis
                          (with Sentinel: to the sentinels too, each naming its own HOST, and
                          the master's naming the host they give)
  --redis-ca-file FILE    trust the certificate authorities in this file (PEM) for Redis;
                          without it, the system's
  --redis-cert-file FILE  show this client certificate (PEM) to a Redis that asks for one
  --redis-key-file FILE   ... with this private key (PEM)
  --tls-cert FILE         serve HTTPS and WSS with this certificate chain (PEM)
  --tls-key FILE          ... and this private key (PEM)
  --trust-proxy RANGE     believe X-Forwarded-For from these reverse proxies (for example
                          127.0.0.1/32); may be given several times. From anyone else the
                          header is ignored. Proxies are held only to the node's total of
                          connections, not to the cap of one address.
  --drain-time SECONDS    on SIGTERM, send the computers away over this long (default 30)
                          before stopping; 0 stops at once
  --config FILE           read settings from FILE first, one "name = value" a line with the
                          names of these options without their dashes (redis-tls = yes); the
                          command line overrides them (its --redis-sentinel list replaces the
                          file's). # starts a comment.
  --help                  show this text
  --version               show the version

Limits (each also in the configuration file):
  --max-connections N     connections the node holds in all (default 100000, lowered to what
                          the open-file limit allows)
  --max-per-address N     connections from one IPv4 address or IPv6 /64 (default 128)
  --max-unfinished-per-address N
                          of those, still in their handshake or first request (default 32)
  --max-outstanding N     requests waiting for one computer on one node (default 256)
  --max-message BYTES     a computer's reply (default 4194304)
  --reply-timeout SECONDS a computer's time to answer a request (default 30)
  --idle-timeout SECONDS  a silent computer is closed after this (default 90)
  --head-timeout SECONDS  a handshake, request head or kept-alive wait (default 15)

Signals: SIGTERM drains, then stops (a second SIGTERM, or SIGINT, stops at once); SIGHUP loads
the certificate and key of --tls-cert and --tls-key again without dropping a connection.
Health: GET /livez (the node runs), GET /readyz (503 while draining; Redis being down does not
make a node unready, since it still serves its own computers), GET /health (the node and its
Redis). Metrics (Prometheus text): GET /metrics, answered only to this machine itself.
)";
}

}  // namespace kestrova::relay_service
