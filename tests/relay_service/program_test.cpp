// The kestrova-relay program: its command line, its one start-up line, and that keys never reach its output.

#include "relay_fixture.h"
#include "relay_service/options.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kestrova::relay_service::test {
namespace {

// Runs argument lists through parseRelayOptions() without starting the program. Rejected rows
// compare the exact message; accepted rows compare an empty error and then the listen address and
// Redis host. The blocks after the table parse options the table has no columns for.
TEST(RelayOptionsTest, CommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: accepted
    // The defaults for host and port serve the rejected rows, which never read them; each accepted
    // row spells both out.
    std::string host = "0.0.0.0";
    int port = 0;
    // nullopt is a real expectation for accepted rows: redisHost must stay unset, also when Redis
    // is reached through --redis-sentinel.
    std::optional<std::string> redisHost = std::nullopt;
  };
  const Case cases[] = {
      {{"--listen", "127.0.0.1:8080"}, "", "127.0.0.1", 8080},
      {{"--listen=[::]:443"}, "", "::", 443},
      {{"--listen", ":9000", "--redis", "10.0.0.5:6380"}, "", "0.0.0.0", 9000, "10.0.0.5"},
      {{}, "--listen ADDRESS:PORT is required"},
      {{"--listen", "8080"}, "--listen expects ADDRESS:PORT, for example 0.0.0.0:8080, not \"8080\""},
      {{"--listen", "h:99999"}, "--listen expects ADDRESS:PORT, for example 0.0.0.0:8080, not \"h:99999\""},
      {{"--listen", ":1", "--redis", ":6379"}, "--redis expects HOST:PORT, for example 127.0.0.1:6379, not \":6379\""},
      {{"--listen", ":1", "--tls-cert", "c.pem"}, "--tls-cert and --tls-key go together"},
      {{"--listen"}, "--listen needs a value"},
      {{"--listen", ":1", "--verbose"}, "unknown option --verbose"},
      {{"--listen", ":1", "--trust-proxy", "127.0.0.1/32", "--trust-proxy=::1"}, "", "0.0.0.0", 1},
      {{"--listen", ":1", "--trust-proxy", "localhost"},
       "--trust-proxy expects an address or ADDRESS/BITS, for example 127.0.0.1/32, not \"localhost\""},
      {{"--listen", ":1", "--redis-password-file", "/run/secret"}, "--redis-password-file needs --redis"},
      {{"--listen", ":1", "--redis-user", "relay"}, "--redis-user needs --redis"},
      {{"--listen", ":1", "--cluster-secret-file", "/run/secret"},
       "--cluster-secret-file needs --redis (a node alone has no cluster)"},
      {{"--listen", ":1", "--redis", "r:1", "--cluster-secret-file", "/run/secret", "--redis-user", "relay"},
       "",
       "0.0.0.0",
       1,
       "r"},
      {{"--listen", ":1", "--redis-tls"}, "--redis-tls needs --redis"},
      {{"--listen", ":1", "--redis", "r:1", "--redis-ca-file", "ca.pem"}, "--redis-ca-file needs --redis-tls"},
      {{"--listen", ":1", "--redis", "r:1", "--redis-tls", "--redis-cert-file", "c.pem"},
       "--redis-cert-file and --redis-key-file go together"},
      {{"--listen", ":1", "--redis-sentinel", "s1:26379", "--redis-master", "kestrova", "--redis-tls"},
       "",
       "0.0.0.0",
       1},
      {{"--listen", ":1", "--redis-sentinel", "s1"},
       "--redis-sentinel expects HOST:PORT, for example 10.0.0.7:26379, not \"s1\""},
      {{"--listen", ":1", "--redis", "r:1", "--redis-sentinel", "s1:26379", "--redis-master", "kestrova"},
       "--redis and --redis-sentinel exclude each other: with Sentinel, the sentinels say where Redis is"},
      {{"--listen", ":1", "--redis-sentinel", "s1:26379"},
       "--redis-sentinel needs --redis-master NAME (the name the sentinels monitor)"},
      {{"--listen", ":1", "--redis-master", "kestrova"}, "--redis-master needs --redis-sentinel"},
      {{"--listen", ":1", "--redis-sentinel", "s1:26379", "--redis-master", "two words"},
       "--redis-master expects the name the sentinels monitor, without spaces"},
      {{"--listen", ":1", "--redis", "r:1", "--redis-sentinel-password-file", "/run/secret"},
       "--redis-sentinel-password-file needs --redis-sentinel"},
      {{"--listen", ":1", "--drain-time", "0"}, "", "0.0.0.0", 1},
      {{"--listen", ":1", "--drain-time=-1"}, "--drain-time expects whole seconds from 0 to 3600, not \"-1\""},
      {{"--listen", ":1", "--drain-time", "30s"}, "--drain-time expects whole seconds from 0 to 3600, not \"30s\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto parsed = parseRelayOptions(c.args);
    EXPECT_EQ(parsed.error, c.error);
    // A rejected command line promises nothing about the options it leaves behind, so they are not
    // compared.
    if (!c.error.empty()) continue;
    EXPECT_EQ(parsed.options.listenHost, c.host);
    EXPECT_EQ(parsed.options.listenPort, c.port);
    EXPECT_EQ(parsed.options.redisHost, c.redisHost);
  }
  // Limits, each range-checked.
  const RelayOptions limits =
      parseRelayOptions({"--listen", ":1", "--max-per-address", "64", "--reply-timeout=45", "--max-message", "8388608"})
          .options;
  EXPECT_EQ(limits.limits.maxPerAddress, 64u);
  EXPECT_EQ(limits.limits.replyTimeout, std::chrono::seconds(45));
  EXPECT_EQ(limits.limits.maxMessage, 8388608u);
  // A limit that was not named keeps the default of a fresh Limits, even when its neighbours were
  // set.
  EXPECT_EQ(limits.limits.idleTimeout, Limits{}.idleTimeout);
  EXPECT_EQ(parseRelayOptions({"--listen", ":1", "--max-per-address", "0"}).error,
            "--max-per-address expects connections from 1 to 1000000, not \"0\"");
  // 8 lies within 1 to 1000000, so the range check passes and the cross-check refuses it:
  // --max-unfinished-per-address is not given here and its default is above 8. The configuration
  // file test accepts 48, so that default is also at most 48; changing it can break either test.
  EXPECT_EQ(parseRelayOptions({"--listen", ":1", "--max-per-address", "8"}).error,
            "--max-unfinished-per-address cannot be more than --max-per-address");
  // The error is dropped here, so a refused command line would show up as wrong fields below.
  const RelayOptions tls =
      parseRelayOptions({"--listen", ":1", "--redis", "redis.internal:6380", "--redis-tls", "--redis-ca-file", "ca.pem",
                         "--redis-cert-file=c.pem", "--redis-key-file", "c.key"})
          .options;
  EXPECT_TRUE(tls.redisTls);
  EXPECT_EQ(tls.redisHost, "redis.internal");
  EXPECT_EQ(tls.redisCaFile, "ca.pem");
  EXPECT_EQ(tls.redisCertFile, "c.pem");
  EXPECT_EQ(tls.redisKeyFile, "c.key");
  const RelayOptions sentinels =
      parseRelayOptions({"--listen", ":1", "--redis-sentinel", "10.0.0.7:26379", "--redis-sentinel=[fd00::9]:26380",
                         "--redis-master", "kestrova", "--cluster-secret-file", "/run/secret"})
          .options;
  // Repeated --redis-sentinel options add up in the order given, and the IPv6 address loses its
  // brackets.
  EXPECT_EQ(sentinels.redisSentinels, (std::vector<RedisAddress>{{"10.0.0.7", 26379}, {"fd00::9", 26380}}));
  EXPECT_EQ(sentinels.redisMaster, "kestrova");
}

struct ProgramRun {
  // The raw wait status from std::system, to be read with WEXITSTATUS. It stays -1 when no scratch
  // folder could be made; that reads as exit status 255 on Linux, which no test here expects.
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the program to its end with output captured in files.
ProgramRun runProgram(const std::string& args) {
  // A writable array, because mkdtemp() replaces the XXXXXX in place with the name it picked.
  char dir[] = "/tmp/kestrova-relay-run-XXXXXX";
  if (!::mkdtemp(dir)) return {};
  const std::string out = std::string(dir) + "/out", err = std::string(dir) + "/err";
  ProgramRun run;
  // The shell splits args at spaces and interprets special characters, so callers pass plain
  // words. The call blocks until the program exits, so it suits command lines that end by
  // themselves; RunningRelay is for a relay that keeps serving.
  run.status = std::system((std::string(KESTROVA_RELAY_BINARY) + " " + args + " >" + out + " 2>" + err).c_str());
  // A file that cannot be opened reads as an empty string, just like a program that printed
  // nothing.
  auto slurp = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  run.out = slurp(out);
  run.err = slurp(err);
  // Both files have to be read before this, as their folder goes with them.
  std::filesystem::remove_all(dir);
  return run;
}

// Precedence between the file and the command line differs by kind of option: a single value is
// overridden, trusted proxies add up, sentinels are replaced as a whole.
TEST(RelayOptionsTest, AConfigurationFileComesFirstAndTheCommandLineOverridesIt) {
  kestrova::test::TempHome home;
  const std::string path = home.root() + "/relay.conf";
  // Each call rewrites the same file. The temporary ofstream is destroyed at the end of its
  // statement, which flushes and closes the file before parseRelayOptions() reads it.
  const auto parse = [&](const std::string& text, std::vector<std::string> args) {
    std::ofstream(path) << text;
    // --config goes in front of the case's own arguments, so these tests cover that order and no
    // other.
    args.insert(args.begin(), {"--config", path});
    return parseRelayOptions(args);
  };
  const auto parsed = parse(
      "# one node of several\nlisten = 127.0.0.1:8443\nredis = 10.0.0.5:6380\nredis-tls = yes\n"
      "trust-proxy = 127.0.0.1/32\nmax-per-address = 64\n",
      {"--max-per-address", "48", "--trust-proxy", "::1"});
  ASSERT_EQ(parsed.error, "");
  EXPECT_EQ(parsed.options.listenHost, "127.0.0.1");
  EXPECT_EQ(parsed.options.listenPort, 8443);
  EXPECT_EQ(parsed.options.redisHost, "10.0.0.5");
  EXPECT_TRUE(parsed.options.redisTls);
  EXPECT_EQ(parsed.options.trustedProxies.size(), 2u);
  EXPECT_EQ(parsed.options.limits.maxPerAddress, 48u);
  // Sentinels are a list: the command line's replaces the file's rather than adding to it.
  const std::string sentinels =
      "listen = :1\nredis-master = kestrova\nredis-sentinel = 10.0.0.7:26379\nredis-sentinel = 10.0.0.8:26379\n";
  EXPECT_EQ(parse(sentinels, {}).options.redisSentinels.size(), 2u);
  EXPECT_EQ(parse(sentinels, {"--redis-sentinel", "10.0.0.9:26379"}).options.redisSentinels,
            (std::vector<RedisAddress>{{"10.0.0.9", 26379}}));

  struct Case {
    std::string text;
    std::string error;
  };
  // Messages about the file's own syntax start with its path. An unknown name or a value out of
  // range gets the same wording as on the command line, without the path.
  const Case mistakes[] = {
      {"listen = :1\nverbose = yes\n", "unknown option --verbose=yes"},
      {"listen = :1\nredis-tls = maybe\n", path + ": redis-tls is yes or no, not \"maybe\""},
      {"listen = :1\nconfig = other.conf\n", path + ": a configuration file cannot name another"},
      {"listen = :1\nmax-message = 1\n", "--max-message expects bytes from 65536 to 67108864, not \"1\""},
      {"this line has no equals sign\n", ""},  // filled in below: Boost's own words
  };
  for (const Case& c : mistakes) {
    SCOPED_TRACE(c.text);
    const std::string error = parse(c.text, {}).error;
    // In this table an empty error does not mean accepted, as it does in CommandLines: the line
    // must still fail, with the path in front and the rest left to Boost.
    if (c.error.empty()) {
      EXPECT_TRUE(error.starts_with(path + ": ")) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
  EXPECT_EQ(parseRelayOptions({"--config", home.root() + "/missing.conf"}).error,
            "cannot read the configuration file " + home.root() + "/missing.conf");
}

// Exit statuses are part of the contract: 0 for help, 2 for a command line that cannot work as
// given, 1 when the options parse but a file or secret they name cannot be used. Help goes to
// stdout and complaints to stderr, and the other stream must stay empty where it is checked.
TEST(RelayProgramTest, HelpAndMistakes) {
  const ProgramRun help = runProgram("--help");
  EXPECT_EQ(WEXITSTATUS(help.status), 0);
  EXPECT_TRUE(help.out.starts_with("Usage: kestrova-relay --listen ADDRESS:PORT")) << help.out;
  EXPECT_EQ(help.err, "");
  const ProgramRun wrong = runProgram("--listen nowhere");
  EXPECT_EQ(WEXITSTATUS(wrong.status), 2);
  EXPECT_EQ(wrong.out, "");
  EXPECT_EQ(wrong.err,
            "kestrova-relay: --listen expects ADDRESS:PORT, for example 0.0.0.0:8080, not \"nowhere\"\n"
            "Try kestrova-relay --help.\n");
  const ProgramRun missing = runProgram("--listen 127.0.0.1:0 --tls-cert /nonexistent.pem --tls-key /nonexistent.key");
  EXPECT_EQ(WEXITSTATUS(missing.status), 1);
  EXPECT_TRUE(missing.err.starts_with("kestrova-relay: cannot use the certificate /nonexistent.pem")) << missing.err;
  // A node of a cluster needs the cluster's secret, and one long enough.
  for (const std::string redis :
       {"--redis localhost:6379", "--redis-sentinel localhost:26379 --redis-master kestrova"}) {
    // The program inherits this process's environment, so this case relies on
    // KESTROVA_RELAY_CLUSTER_SECRET not being set where the tests run.
    const ProgramRun noSecret = runProgram("--listen 127.0.0.1:0 " + redis);
    EXPECT_EQ(WEXITSTATUS(noSecret.status), 2) << redis;
    EXPECT_TRUE(
        noSecret.err.starts_with("kestrova-relay: with Redis, every node needs the cluster's secret: give "
                                 "--cluster-secret-file FILE or set KESTROVA_RELAY_CLUSTER_SECRET"))
        << noSecret.err;
  }
  const std::string secretFile = (std::filesystem::temp_directory_path() / "kestrova-relay-secret-test").string();
  // Nine characters against a minimum of 32. The secret is found and read, so this ends with
  // status 1, where a missing secret gave 2.
  std::ofstream(secretFile) << "too short\n";
  const ProgramRun shortSecret =
      runProgram("--listen 127.0.0.1:0 --redis localhost:6379 --cluster-secret-file " + secretFile);
  EXPECT_EQ(WEXITSTATUS(shortSecret.status), 1);
  EXPECT_EQ(shortSecret.err,
            "kestrova-relay: the cluster secret must be at least 32 characters (make one with: openssl rand "
            "-base64 48)\n");
  // Reopening truncates the file, so the short secret is gone. With one of accepted length the
  // program gets as far as the Redis CA file, which is the failure wanted here.
  std::ofstream(secretFile) << kClusterSecret << "\n";
  const ProgramRun noCa = runProgram("--listen 127.0.0.1:0 --redis localhost:6379 --cluster-secret-file " + secretFile +
                                     " --redis-tls --redis-ca-file /nonexistent.pem");
  // Can go before the checks, since runProgram() returns after the program has ended.
  std::filesystem::remove(secretFile);
  EXPECT_EQ(WEXITSTATUS(noCa.status), 1);
  EXPECT_EQ(noCa.out, "");
  EXPECT_EQ(noCa.err, "kestrova-relay: cannot read the Redis CA file /nonexistent.pem: No such file or directory\n");
}

// The program running in a child; killed when the test ends early, so that no relay outlives a failed test.
struct Child {
  // -1 means there is no child to signal or wait for.
  pid_t pid = -1;
  ~Child() {
    // The guard matters: kill() with -1 would signal every process this user may signal, and with
    // 0 the whole process group of the test.
    if (pid > 0) finish(SIGKILL);
  }
  // Signals the child and waits for it; its wait status.
  int finish(int signal) {
    ::kill(pid, signal);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Once waited for, the pid may be given to another process. Clearing it keeps the destructor
    // from killing a stranger.
    pid = -1;
    return status;
  }
};

// The relay program run with its output in files of a scratch folder.
class RunningRelay {
 public:
  // Forks and returns at once, without waiting for the relay to come up; startLine() and port() do
  // that waiting.
  explicit RunningRelay(std::vector<std::string> extra = {}) {
    ::mkdtemp(dir_);
    out_ = std::string(dir_) + "/out";
    err_ = std::string(dir_) + "/err";
    // Port 0 lets the kernel choose a free port, so tests can run side by side; port() reads the
    // choice from the start-up line. The first element becomes argv[0].
    std::vector<std::string> args{"kestrova-relay", "--listen", "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    child_.pid = ::fork();
    if (child_.pid == 0) {
      // The redirected streams keep their descriptors across execv(), so the relay writes straight
      // into the two files.
      std::freopen(out_.c_str(), "w", stdout);
      std::freopen(err_.c_str(), "w", stderr);
      std::vector<char*> argv;
      for (auto& arg : args) argv.push_back(arg.data());
      // execv() needs the null terminator. It returns only on failure, and then _exit() ends the
      // child without running the test process's exit handlers or the rest of its tests.
      argv.push_back(nullptr);
      ::execv(KESTROVA_RELAY_BINARY, argv.data());
      ::_exit(127);
    }
  }
  ~RunningRelay() {
    // Kills the relay before its output folder is removed. After finish() the pid is -1 and this
    // is skipped.
    if (child_.pid > 0) child_.finish(SIGKILL);
    std::filesystem::remove_all(dir_);
  }
  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }
  // The start-up line, once written (empty when it never is).
  std::string startLine() const {
    // Waits for the newline rather than for any text, so a half-written line is never returned.
    // The result is the whole of stdout so far, which later comparisons rely on.
    return eventually([&] { return out().find('\n') != std::string::npos; }) ? out() : std::string();
  }
  std::uint16_t port() const {
    const std::string line = startLine();
    const std::size_t at = line.find("listening on 127.0.0.1:");
    return at == std::string::npos ? 0 : static_cast<std::uint16_t>(std::stoi(line.substr(at + 23)));
  }
  int finish(int signal) { return child_.finish(signal); }

 private:
  static std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The template takes 30 characters and its terminator, which fits the 32 bytes; a longer name
  // needs a larger array.
  char dir_[32] = "/tmp/kestrova-relay-run-XXXXXX";
  std::string out_, err_;
  Child child_;
};

// Keys are sent in a computer's connection, in request paths and in a body, for a computer that is
// connected and for one that is not. Afterwards stdout must equal the start-up line taken before,
// and stderr must be empty.
TEST(RelayProgramTest, OneStartUpLineAndNoKeyInTheOutput) {
  RunningRelay relay;
  const std::string line = relay.startLine();
  EXPECT_TRUE(line.starts_with("kestrova-relay ")) << line;
  EXPECT_NE(line.find(", in memory (one node)\n"), std::string::npos) << line;
  const std::uint16_t port = relay.port();
  ASSERT_NE(port, 0) << line;

  {
    // The inner block destroys the computer before SIGTERM. One still connected at that point
    // makes the relay announce a drain on stderr, as the next test shows, and the check for empty
    // stderr would fail.
    FakeComputer computer(port, kKey);
    ASSERT_TRUE(computer.open());
    // The relay counts a computer some time after open() returns; a request sent earlier could
    // find nobody to answer it.
    ASSERT_TRUE(eventually([&] { return http(port, "GET", "/health").json().at("computers") == 1; }));
    // Asynchronous because the answer depends on this same thread: the computer has to receive the
    // request and reply to it first.
    auto watch = httpAsync(port, "GET", "/m/" + kKey + "/state");
    const auto request = computer.next();
    ASSERT_TRUE(request);
    computer.reply(request->at("id").as_int64(), "{}");
    EXPECT_EQ(watch.get().status, 200u);
    http(port, "POST", "/code", R"({"key":")" + kKey + R"("})");
    http(port, "GET", "/m/" + kOtherKey + "/state");
  }
  const int status = relay.finish(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(relay.out(), line);  // nothing after the start-up line
  EXPECT_EQ(relay.err(), "");
}

TEST(RelayProgramTest, SigtermSendsTheComputersAwayThenStops) {
  // The 5 seconds come back in the message checked at the end.
  RunningRelay relay({"--drain-time", "5"});
  const std::uint16_t port = relay.port();
  ASSERT_NE(port, 0) << relay.out();
  FakeComputer computer(port, kKey);
  ASSERT_TRUE(computer.open());
  ASSERT_TRUE(eventually([&] { return http(port, "GET", "/health").json().at("computers") == 1; }));

  // The only computer goes at the start of the drain; with nothing left the program ends.
  const int status = relay.finish(SIGTERM);
  // The program has already been waited for here, so the close must have been sent before it
  // exited.
  EXPECT_EQ(computer.waitClosed(), std::optional<std::uint16_t>(1001));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(relay.err(), "kestrova-relay: stopping: sending 1 computer to other nodes over 5 s\n");
}

}  // namespace
}  // namespace kestrova::relay_service::test
