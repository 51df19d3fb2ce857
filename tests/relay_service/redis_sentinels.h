#pragma once
// Private Redis Sentinels (three, unless told) watching a test's master and its replica: on free loopback ports, in a
// temporary folder, with quorum 2 and short timings so that a failover takes a second or two. Each is told of the
// others and of the replica in its configuration, so the group can vote at once rather than after discovering itself.

#include "redis_server.h"
#include "relay_service/redis_address.h"

#include <hiredis/hiredis.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace kestrova::relay_service::test {

inline const std::string kSentinelMaster = "kestrova";

// redis-sentinel, or redis-server in sentinel mode (the same program under another name).
inline bool redisSentinelInstalled() {
  for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/usr/sbin/"}) {
    if (::access((std::string(dir) + "redis-sentinel").c_str(), X_OK) == 0) return true;
  }
  return redisServerInstalled();
}

class RedisSentinels {
 public:
  // `replicaPort`: 0 when the master has no replica to tell them of. `password`: the sentinels' own (empty: none).
  // With `tls` files the sentinels serve only TLS, reach the master (at "localhost") over TLS, and name it so.
  explicit RedisSentinels(int masterPort, int replicaPort = 0, std::size_t count = 3, std::string password = "",
                          const RedisServerOptions& tls = {})
      : password_(std::move(password)), sentinels_(count) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrova-sentinel-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return;
    dir_ = pattern;
    for (Sentinel& s : sentinels_) s.port = freeLoopbackPort();
    for (std::size_t i = 0; i < sentinels_.size(); ++i) {
      const std::string conf = dir_ + "/sentinel-" + std::to_string(i) + ".conf";
      std::ofstream out(conf);
      if (tls.tlsCert.empty()) {
        out << "port " << sentinels_[i].port << "\n";
      } else {
        out << "port 0\ntls-port " << sentinels_[i].port << "\ntls-cert-file " << tls.tlsCert << "\ntls-key-file "
            << tls.tlsKey << "\ntls-ca-cert-file " << tls.tlsCa
            << "\ntls-auth-clients no\ntls-replication yes\nsentinel resolve-hostnames yes\n"
               "sentinel announce-hostnames yes\n";
      }
      out << "bind 127.0.0.1\ndir " << dir_ << "\nlogfile " << dir_ << "/sentinel-" << i << ".log\nsentinel myid "
          << id(i) << "\nsentinel monitor " << kSentinelMaster << (tls.tlsCert.empty() ? " 127.0.0.1 " : " localhost ")
          << masterPort << " 2\nsentinel down-after-milliseconds " << kSentinelMaster
          << " 500\nsentinel failover-timeout " << kSentinelMaster << " 2000\n";
      if (!password_.empty()) out << "requirepass " << password_ << "\nsentinel sentinel-pass " << password_ << "\n";
      if (replicaPort) out << "sentinel known-replica " << kSentinelMaster << " 127.0.0.1 " << replicaPort << "\n";
      for (std::size_t j = 0; j < sentinels_.size(); ++j) {
        if (j != i)
          out << "sentinel known-sentinel " << kSentinelMaster << " 127.0.0.1 " << sentinels_[j].port << " " << id(j)
              << "\n";
      }
      out.close();
      sentinels_[i].pid = launch(conf);
    }
  }
  ~RedisSentinels() {
    for (Sentinel& s : sentinels_) {
      if (s.pid <= 0) continue;
      ::kill(s.pid, SIGCONT);
      ::kill(s.pid, SIGKILL);
      int status = 0;
      ::waitpid(s.pid, &status, 0);
    }
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  RedisSentinels(const RedisSentinels&) = delete;
  RedisSentinels& operator=(const RedisSentinels&) = delete;

  std::vector<RedisAddress> addresses() const {
    std::vector<RedisAddress> list;
    for (const Sentinel& s : sentinels_) list.push_back({"127.0.0.1", s.port});
    return list;
  }
  // Stops and resumes one sentinel as a hung machine would.
  void pause(std::size_t i) { ::kill(sentinels_[i].pid, SIGSTOP); }
  void resume(std::size_t i) { ::kill(sentinels_[i].pid, SIGCONT); }

  // The port of the master every sentinel names (0 while they do not agree or do not answer).
  int masterPort() const {
    int agreed = 0;
    for (const Sentinel& s : sentinels_) {
      const int port = ask(s.port, {"SENTINEL", "get-master-addr-by-name", kSentinelMaster});
      if (port == 0 || (agreed && port != agreed)) return 0;
      agreed = port;
    }
    return agreed;
  }
  // Starts a failover now, without waiting for the master to fail.
  void failover() const { ask(sentinels_[0].port, {"SENTINEL", "failover", kSentinelMaster}); }

 private:
  struct Sentinel {
    int port = 0;
    pid_t pid = -1;
  };

  static std::string id(std::size_t i) {
    std::string text(40, '0');
    text.back() = static_cast<char>('1' + i);
    return text;
  }
  static pid_t launch(const std::string& conf) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execlp("redis-sentinel", "redis-sentinel", conf.c_str(), nullptr);
      ::execlp("redis-server", "redis-server", conf.c_str(), "--sentinel", nullptr);
      ::_exit(127);
    }
    return pid;
  }
  // The port in a sentinel's answer of [host, port]; 0 for anything else.
  int ask(int port, const std::vector<std::string>& args) const {
    const timeval timeout{1, 0};
    redisContext* c = redisConnectWithTimeout("127.0.0.1", port, timeout);
    if (!c || c->err) {
      if (c) redisFree(c);
      return 0;
    }
    if (!password_.empty()) {
      if (auto* auth = static_cast<redisReply*>(redisCommand(c, "AUTH %s", password_.c_str()))) freeReplyObject(auth);
    }
    auto* reply = commandOn(c, args);
    int answer = 0;
    if (reply && reply->type == REDIS_REPLY_ARRAY && reply->elements == 2 &&
        reply->element[1]->type == REDIS_REPLY_STRING)
      answer = std::atoi(reply->element[1]->str);
    if (reply) freeReplyObject(reply);
    redisFree(c);
    return answer;
  }

  std::string password_;
  std::string dir_;
  std::vector<Sentinel> sentinels_;
};

}  // namespace kestrova::relay_service::test
