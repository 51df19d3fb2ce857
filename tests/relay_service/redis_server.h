#pragma once
// A private redis-server for a test: on a free loopback port, in a temporary folder, saving nothing; stopped
// (and its folder removed) when the object goes. With TLS files it serves TCP only over TLS; the test's own
// questions then go through a Unix socket in its folder.

#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace kestrova::relay_service::test {

inline int freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

inline bool redisServerInstalled() {
  for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/usr/sbin/"}) {
    if (::access((std::string(dir) + "redis-server").c_str(), X_OK) == 0) return true;
  }
  return false;
}

struct RedisServerOptions {
  std::string tlsCert, tlsKey, tlsCa;  // PEM files; empty: plain TCP
  std::string authClients = "no";      // whether TLS clients must show a certificate: no, optional, yes
  std::string password;                // empty: none
  int replicaOf = 0;                   // the loopback port of the master this one copies; 0: a master
};

// One command on an open hiredis connection, its arguments as they are (binary-safe); the reply or null.
inline redisReply* commandOn(redisContext* c, const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  for (const std::string& a : args) {
    argv.push_back(a.data());
    lengths.push_back(a.size());
  }
  return static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(args.size()), argv.data(), lengths.data()));
}

class RedisServer {
 public:
  explicit RedisServer(RedisServerOptions options = {}) : options_(std::move(options)) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrova-redis-XXXXXX").string();
    if (::mkdtemp(pattern.data())) dir_ = pattern;
    // A free port may be taken by another test's server before ours binds it: then try another.
    for (int attempt = 0; attempt < 5 && !running(); ++attempt) {
      port_ = freeLoopbackPort();
      start();
    }
  }
  ~RedisServer() {
    stop();
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  int port() const { return port_; }
  bool running() const { return pid_ > 0; }

  // Stops and resumes the server as a hung machine would: connections stay open and nothing answers.
  void pause() { ::kill(pid_, SIGSTOP); }
  void resume() { ::kill(pid_, SIGCONT); }

  // Starts (again, on the same port) and waits until it answers as our own server.
  bool start() {
    if (pid_ > 0 || dir_.empty()) return pid_ > 0;
    std::vector<std::string> args{"redis-server", "--bind", "127.0.0.1", "--save",           "", "--appendonly", "no",
                                  "--dir",        dir_,     "--logfile", dir_ + "/redis.log"};
    if (tls()) {
      args.insert(args.end(), {"--port", "0", "--tls-port", std::to_string(port_), "--unixsocket", socketPath(),
                               "--tls-cert-file", options_.tlsCert, "--tls-key-file", options_.tlsKey,
                               "--tls-ca-cert-file", options_.tlsCa, "--tls-auth-clients", options_.authClients});
    } else {
      args.insert(args.end(), {"--port", std::to_string(port_)});
    }
    if (!options_.password.empty()) args.insert(args.end(), {"--requirepass", options_.password});
    if (options_.replicaOf) args.insert(args.end(), {"--replicaof", "127.0.0.1", std::to_string(options_.replicaOf)});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execvp("redis-server", argv.data());
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (ours()) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) break;  // it did not start
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop();
    return false;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);  // as a crash or a lost machine would
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // How many subscribers a channel has (0 when Redis cannot be asked).
  long long subscribers(const std::string& channel) const {
    redisContext* c = connect();
    if (!c) return 0;
    long long count = 0;
    auto* reply = static_cast<redisReply*>(redisCommand(c, "PUBSUB NUMSUB %b", channel.data(), channel.size()));
    if (reply && reply->type == REDIS_REPLY_ARRAY && reply->elements == 2 &&
        reply->element[1]->type == REDIS_REPLY_INTEGER)
      count = reply->element[1]->integer;
    if (reply) freeReplyObject(reply);
    redisFree(c);
    return count;
  }

  // One command as whoever can write to Redis: its reply as text (a string, a status, an error or a number; the
  // elements of an array joined by line ends).
  std::string command(const std::vector<std::string>& args) const {
    redisContext* c = connect();
    if (!c) return {};
    auto* reply = commandOn(c, args);
    std::string text;
    auto one = [](const redisReply* r) {
      if (r->type == REDIS_REPLY_INTEGER) return std::to_string(r->integer);
      return r->str ? std::string(r->str, r->len) : std::string();
    };
    if (reply && reply->type == REDIS_REPLY_ARRAY) {
      for (std::size_t i = 0; i < reply->elements; ++i) text += (i ? "\n" : "") + one(reply->element[i]);
    } else if (reply) {
      text = one(reply);
    }
    if (reply) freeReplyObject(reply);
    redisFree(c);
    return text;
  }

  // Every key Redis holds, for checking what the service stores.
  std::vector<std::string> keys() const {
    std::vector<std::string> names;
    redisContext* c = connect();
    if (!c) return names;
    auto* reply = static_cast<redisReply*>(redisCommand(c, "KEYS *"));
    if (reply && reply->type == REDIS_REPLY_ARRAY) {
      for (std::size_t i = 0; i < reply->elements; ++i)
        names.emplace_back(reply->element[i]->str, reply->element[i]->len);
    }
    if (reply) freeReplyObject(reply);
    redisFree(c);
    return names;
  }

 private:
  bool tls() const { return !options_.tlsCert.empty(); }
  std::string socketPath() const { return dir_ + "/redis.sock"; }
  redisContext* connect() const {
    const timeval timeout{1, 0};
    redisContext* c = tls() ? redisConnectUnixWithTimeout(socketPath().c_str(), timeout)
                            : redisConnectWithTimeout("127.0.0.1", port_, timeout);
    if (c && c->err) {
      redisFree(c);
      return nullptr;
    }
    if (!options_.password.empty()) {
      auto* reply =
          static_cast<redisReply*>(redisCommand(c, "AUTH %b", options_.password.data(), options_.password.size()));
      const bool ok = reply && reply->type == REDIS_REPLY_STATUS;
      if (reply) freeReplyObject(reply);
      if (!ok) {
        redisFree(c);
        return nullptr;
      }
    }
    return c;
  }
  // The server on our port is the one we started: its working folder is our private one.
  bool ours() const {
    redisContext* c = connect();
    if (!c) return false;
    auto* reply = static_cast<redisReply*>(redisCommand(c, "CONFIG GET dir"));
    std::error_code error;
    const bool ok =
        reply && reply->type == REDIS_REPLY_ARRAY && reply->elements == 2 &&
        reply->element[1]->type == REDIS_REPLY_STRING &&
        std::filesystem::equivalent(std::string(reply->element[1]->str, reply->element[1]->len), dir_, error);
    if (reply) freeReplyObject(reply);
    redisFree(c);
    return ok;
  }

  RedisServerOptions options_;
  int port_ = 0;
  std::string dir_;
  pid_t pid_ = -1;
};

#define KESTROVA_NEED_REDIS()                                                             \
  do {                                                                                    \
    if (!redisServerInstalled()) {                                                        \
      if (std::getenv("KESTROVA_REQUIRE_REDIS"))                                          \
        FAIL() << "KESTROVA_REQUIRE_REDIS is set but there is no redis-server";           \
      GTEST_SKIP() << "redis-server is not installed (scripts/install-deps installs it)"; \
    }                                                                                     \
  } while (false)

}  // namespace kestrova::relay_service::test
