// The Ardour reader's parts that do not need Ardour: what the OSC messages do to the live state, how the live
// state and the saved file make one project, finding the process, its session and its OSC port in a small
// /proc laid out by the test, and the controller taking projects from such a reader.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <lo/lo_lowlevel.h>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

#include "controller/controller.h"
#include "reader/ardour/ardour_reader.h"
#include "reader/ardour/locate.h"
#include "reader/ardour/osc_state.h"
#include "reader/sim_logic_ax.h"
#include "sim/sim_background_work.h"
#include "sim/sim_daw.h"
#include "sim/sim_desktop.h"
#include "sim/sim_loop.h"
#include "support/temp_home.h"
#include "surface/mcu.h"

namespace kestrova::ardour {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<OscArg>;
using I = std::int64_t;

// A strip of a list reply: type, name, inputs, outputs, mute, solo, ssid, record (tracks only).
Args listed(const char* type, const char* name, I ssid, I mute = 0, I solo = 0, std::optional<I> rec = 0) {
  Args a{std::string(type), std::string(name), I{1}, I{2}, mute, solo, ssid};
  if (rec) a.push_back(*rec);
  return a;
}

OscState withStrips() {
  OscState s;
  s.apply("#reply", listed("AT", "Kick", 1));
  s.apply("#reply", listed("MT", "Keys", 2, 0, 0, 1));
  s.apply("#reply", listed("B", "Bus", 3, 1, 0, std::nullopt));
  s.apply("#reply", {std::string("end_route_list"), I{48000}, I{0}, I{0}});
  return s;
}

TEST(ArdourOsc, AListReplyBecomesTheStripsWhenItEnds) {
  OscState s;
  EXPECT_EQ(s.apply("#reply", listed("AT", "Kick", 1)), OscState::Effect::none);
  EXPECT_TRUE(s.strips().empty());  // nothing until the list is complete
  s = withStrips();
  const std::vector<OscState::Strip> want{{1, "audio", "Kick", false, false, false, false},
                                          {2, "midi", "Keys", false, false, true, false},
                                          {3, "other", "Bus", true, false, false, false}};
  EXPECT_EQ(s.strips(), want);
  // The same list again changes nothing; a shorter one replaces it.
  EXPECT_EQ(withStrips().strips(), want);
  s.apply("#reply", listed("AT", "Kick", 1));
  EXPECT_EQ(s.apply("#reply", {std::string("end_route_list")}), OscState::Effect::strips);
  EXPECT_EQ(s.strips().size(), 1u);
}

struct FeedbackCase {
  const char* name;
  const char* path;
  Args args;
  OscState::Effect effect;
  std::function<bool(const OscState&)> check;
};

class ArdourOscFeedback : public testing::TestWithParam<FeedbackCase> {};

TEST_P(ArdourOscFeedback, ChangesOnlyWhatItNames) {
  const auto& c = GetParam();
  OscState s = withStrips();
  EXPECT_EQ(s.apply(c.path, c.args), c.effect);
  EXPECT_TRUE(c.check(s));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ArdourOscFeedback,
    testing::Values(FeedbackCase{"mute",
                                 "/strip/mute",
                                 {I{1}, 1.0},
                                 OscState::Effect::strips,
                                 [](const OscState& s) { return s.strips()[0].mute && !s.strips()[1].mute; }},
                    FeedbackCase{"unmuteBus",
                                 "/strip/mute",
                                 {I{3}, 0.0},
                                 OscState::Effect::strips,
                                 [](const OscState& s) { return !s.strips()[2].mute; }},
                    FeedbackCase{"sameValue",
                                 "/strip/solo",
                                 {I{1}, 0.0},
                                 OscState::Effect::none,
                                 [](const OscState& s) { return !s.strips()[0].solo; }},
                    FeedbackCase{"rec",
                                 "/strip/recenable",
                                 {I{1}, 1.0},
                                 OscState::Effect::strips,
                                 [](const OscState& s) { return s.strips()[0].rec; }},
                    FeedbackCase{"select",
                                 "/strip/select",
                                 {I{2}, 1.0},
                                 OscState::Effect::strips,
                                 [](const OscState& s) { return s.strips()[1].selected; }},
                    FeedbackCase{"rename",
                                 "/strip/name",
                                 {I{2}, std::string("Piano")},
                                 OscState::Effect::strips,
                                 [](const OscState& s) { return s.strips()[1].name == "Piano"; }},
                    FeedbackCase{"unknownStrip",
                                 "/strip/mute",
                                 {I{9}, 1.0},
                                 OscState::Effect::none,
                                 [](const OscState& s) { return !s.strips()[0].mute; }},
                    FeedbackCase{"wrongTypes",
                                 "/strip/name",
                                 {std::string("x"), I{1}},
                                 OscState::Effect::none,
                                 [](const OscState& s) { return s.strips()[0].name == "Kick"; }},
                    FeedbackCase{"noArguments",
                                 "/strip/mute",
                                 {},
                                 OscState::Effect::none,
                                 [](const OscState& s) { return !s.strips()[0].mute; }},
                    FeedbackCase{"listChanged",
                                 "/strip/list",
                                 {},
                                 OscState::Effect::listStale,
                                 [](const OscState& s) { return s.strips().size() == 3; }},
                    FeedbackCase{"firstName",
                                 "/session_name",
                                 {std::string("take2")},
                                 OscState::Effect::session,
                                 [](const OscState& s) { return s.snapshot() == "take2" && s.strips().empty(); }},
                    FeedbackCase{"shortReply",
                                 "#reply",
                                 {std::string("AT"), std::string("x")},
                                 OscState::Effect::none,
                                 [](const OscState& s) { return s.strips().size() == 3; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ArdourOsc, TheSameNameIsASaveAnotherOrABlankOneASessionChange) {
  OscState s;
  EXPECT_EQ(s.apply("/session_name", {std::string("song")}), OscState::Effect::session);
  s.apply("#reply", listed("AT", "Kick", 1));
  s.apply("#reply", {std::string("end_route_list")});
  EXPECT_EQ(s.apply("/session_name", {std::string("song")}), OscState::Effect::saved);
  EXPECT_EQ(s.strips().size(), 1u);
  EXPECT_EQ(s.apply("/session_name", {std::string(" ")}), OscState::Effect::session);  // closed
  EXPECT_FALSE(s.snapshot());
  EXPECT_TRUE(s.strips().empty());
  EXPECT_EQ(s.apply("/session_name", {std::string("")}), OscState::Effect::none);
  EXPECT_EQ(s.apply("/session_name", {std::string("other")}), OscState::Effect::session);
}

TEST(ArdourOsc, AListWithAGapIsDroppedForTheLastWholeOne) {
  OscState s = withStrips();
  s.apply("#reply", listed("AT", "Kick", 1));
  s.apply("#reply", listed("B", "Bus", 3, 1, 0, std::nullopt));  // strip 2 was lost on the way
  EXPECT_EQ(s.apply("#reply", {std::string("end_route_list")}), OscState::Effect::none);
  EXPECT_EQ(s.strips().size(), 3u);
}

TEST(ArdourOsc, AListHoldsAtMostTheTrackLimit) {
  OscState s;
  for (I i = 1; i <= static_cast<I>(kMaxTracks) + 10; ++i) s.apply("#reply", listed("AT", "T", i));
  s.apply("#reply", {std::string("end_route_list")});
  EXPECT_EQ(s.strips().size(), kMaxTracks);
}

Session fileWith(std::vector<std::pair<std::string, std::string>> tracks) {
  Session f;
  f.project.name = "song";
  int n = 0;
  for (auto& [name, color] : tracks) {
    Project::Track t;
    t.n = ++n;
    t.name = name;
    t.color = color;
    t.kind = "audio";
    f.project.tracks.push_back(t);
    f.project.regions.push_back({n, 2.0, 3.0, name + " take", "audio", false, color});
  }
  return f;
}

TEST(ArdourCombine, LiveTracksTakeColoursAndRegionsFromTheFileByName) {
  // The file: Kick, Keys, Old. Live: Kick, Bus, Keys (a bus added before Keys, Old deleted, nothing saved yet).
  auto file = fileWith({{"Kick", "E03030"}, {"Keys", "3040E0"}, {"Old", "808080"}});
  OscState live;
  live.apply("#reply", listed("AT", "Kick", 1, 1));
  live.apply("#reply", listed("B", "Bus", 2, 0, 0, std::nullopt));
  live.apply("#reply", listed("MT", "Keys", 3));
  live.apply("#reply", {std::string("end_route_list")});

  auto p = ArdourReader::combine(file, live);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->name, "song");
  EXPECT_EQ(p->trackNames(), (std::vector<std::string>{"Kick", "Bus", "Keys"}));
  EXPECT_EQ(p->tracks[0].color, "E03030");
  EXPECT_TRUE(p->tracks[0].mute);
  EXPECT_TRUE(p->tracks[0].buttons);
  EXPECT_EQ(p->tracks[1].color, "");
  EXPECT_EQ(p->tracks[2].color, "3040E0");
  EXPECT_EQ(p->tracks[2].kind, "midi");
  const std::vector<Project::Region> regions{{1, 2.0, 3.0, "Kick take", "audio", false, "E03030"},
                                             {3, 2.0, 3.0, "Keys take", "audio", false, "3040E0"}};
  EXPECT_EQ(p->regions, regions);
}

TEST(ArdourCombine, TheTracksAreTheSurfacesChannelsVcasLastAndNoFoldbackBuses) {
  // The list Ardour 7.3 sends for a session made as Kick, Snare, a VCA, Bass, a foldback bus, Keys, Vox: the VCA
  // numbered after every route, the foldback bus in its place. Its Mackie surface shows Kick, Snare, Bass, Keys,
  // Vox and the VCA.
  auto file = fileWith({{"Kick", "E03030"}, {"Snare", "30E030"}, {"Bass", "808080"}, {"Keys", "3040E0"}});
  OscState live;
  live.apply("#reply", listed("AT", "Kick", 1));
  live.apply("#reply", listed("AT", "Snare", 2));
  live.apply("#reply", listed("AT", "Bass", 3));
  live.apply("#reply", listed("FB", "Mon Mix", 4, 0, 0, std::nullopt));
  live.apply("#reply", listed("AT", "Keys", 5));
  live.apply("#reply", listed("V", "Drums VCA", 6, 1, 0, std::nullopt));
  live.apply("#reply", listed("AT", "Vox", 7));  // a list that places a VCA among the routes still ends with it
  live.apply("#reply", {std::string("end_route_list")});

  auto p = ArdourReader::combine(file, live);
  ASSERT_TRUE(p);
  std::vector<std::pair<std::string, std::string>> channels;
  for (const auto& t : p->tracks) channels.emplace_back(t.name, t.kind);
  const std::vector<std::pair<std::string, std::string>> expected{{"Kick", "audio"}, {"Snare", "audio"},
                                                                  {"Bass", "audio"}, {"Keys", "audio"},
                                                                  {"Vox", "audio"},  {"Drums VCA", "vca"}};
  EXPECT_EQ(channels, expected);
  EXPECT_TRUE(p->tracks[5].mute);
  // The regions follow their tracks to the new numbers.
  ASSERT_EQ(p->regions.size(), 4u);
  EXPECT_EQ(p->regions[3].name, "Keys take");
  EXPECT_EQ(p->regions[3].track, 4);
  EXPECT_EQ(p->regions[3].color, "3040E0");
}

TEST(ArdourCombine, EitherHalfAloneStillMakesAProject) {
  OscState none;
  EXPECT_FALSE(ArdourReader::combine(std::nullopt, none));
  auto fileOnly = ArdourReader::combine(fileWith({{"A", "111111"}}), none);
  ASSERT_TRUE(fileOnly);
  EXPECT_FALSE(fileOnly->tracks[0].buttons);  // mute, solo and record were not read live
  OscState live;
  live.apply("/session_name", {std::string("snap")});  // Ardour names the session before it lists the strips
  live.apply("#reply", listed("AT", "Kick", 1));
  live.apply("#reply", listed("MT", "Keys", 2));
  live.apply("#reply", listed("B", "Bus", 3, 0, 0, std::nullopt));
  live.apply("#reply", {std::string("end_route_list")});
  auto liveOnly = ArdourReader::combine(std::nullopt, live);
  ASSERT_TRUE(liveOnly);
  EXPECT_EQ(liveOnly->name, "snap");
  EXPECT_EQ(liveOnly->tracks.size(), 3u);
}

// A /proc with one Ardour process: its open files, command line, environment and UDP sockets.
struct FakeProc {
  FakeProc() {
    fs::create_directories(root / "proc" / "42" / "fd");
    fs::create_directories(root / "proc" / "7" / "fd");
    fs::create_directories(root / "proc" / "self");
    fs::create_symlink("/usr/lib/ardour7/ardour-7.3.0~ds0", root / "proc" / "42" / "exe");
    fs::create_symlink("/usr/lib/ardour7/ardour-avahi", root / "proc" / "7" / "exe");
    write("proc/42/cmdline", std::string("ardour\0", 7));
    write("proc/42/environ", std::string("A=1\0HOME=", 9) + (root / "home").string() + std::string("\0", 1));
  }
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << text;
  }
  // A session folder `dir` holding "<file>.ardour".
  fs::path session(const std::string& dir, const std::string& file) {
    write("sessions/" + dir + "/" + file + ".ardour", "<Session/>");
    write("sessions/" + dir + "/interchange/" + dir + "/audiofiles/a.wav", "");
    return root / "sessions" / dir;
  }
  std::string proc() const { return (root / "proc").string(); }

  test::TempHome home;
  fs::path root = home.root();
};

TEST(ArdourLocate, FindsTheSessionOnlyWhereItIsCertain) {
  FakeProc p;
  EXPECT_EQ(ardourProcesses(p.proc()), std::vector<long>{42});  // not the helper ardour-avahi

  auto a = p.session("alpha", "alpha");
  auto b = p.session("beta", "beta");
  auto g = p.session("gamma", "gamma");
  p.write("sessions/gamma/take2.ardour", "<Session/>");
  // The recent list has beta on top, the command line names alpha: both may be sessions the process closed.
  p.write("home/.config/ardour7/recent", "beta\n" + b.string() + "\nalpha\n" + a.string() + "\n");
  p.write("proc/42/cmdline", std::string("ardour\0", 7) + a.string() + std::string("\0", 1));

  using F = std::optional<FoundSession>;
  struct Case {
    const char* name;
    bool openFile;  // the process holds an audio file of gamma open
    std::optional<std::string> snapshot;
    F want;
  };
  const Case cases[] = {
      {"no name, nothing open: no guess", false, std::nullopt, std::nullopt},
      {"named: the command line", false, "alpha", FoundSession{(a / "alpha.ardour").string(), "its command line"}},
      {"named: the recent list", false, "beta", FoundSession{(b / "beta.ardour").string(), "Ardour's recent list"}},
      {"named, nowhere", false, "delta", std::nullopt},
      {"an open file", true, std::nullopt, FoundSession{(g / "gamma.ardour").string(), "an open file"}},
      {"an open file, named snapshot", true, "take2", FoundSession{(g / "take2.ardour").string(), "an open file"}},
      // Saved under another name elsewhere (Save As without the media): the open file's folder lacks it.
      {"an open file of the folder before", true, "beta",
       FoundSession{(b / "beta.ardour").string(), "Ardour's recent list"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove(p.root / "proc/42/fd/31", ignored);
    if (c.openFile) fs::create_symlink(g / "interchange/gamma/audiofiles/a.wav", p.root / "proc/42/fd/31");
    EXPECT_EQ(openSession(42, c.snapshot, p.proc()), c.want);
  }

  // Another user's Ardour is neither followed nor read.
  ASSERT_EQ(::chown((p.root / "proc/42").c_str(), ::getuid() + 1, ::getgid()), 0);
  EXPECT_TRUE(ardourProcesses(p.proc()).empty());
  EXPECT_FALSE(openSession(42, std::string("alpha"), p.proc()));
}

TEST(ArdourLocate, TheOscPortIsTheProcessOwnUdpSocket) {
  FakeProc p;
  fs::create_symlink("socket:[5001]", p.root / "proc/42/fd/36");
  fs::create_symlink("socket:[5002]", p.root / "proc/42/fd/37");
  const std::string heading =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  p.write("proc/42/net/udp", heading +
                                 "  1: 00000000:0EEC 00000000:0000 07 00000000:00000000 00:00000000 00000000 0 0 5001\n"
                                 "  2: 0100007F:1F90 00000000:0000 07 00000000:00000000 00:00000000 00000000 0 0 5002\n"
                                 "  3: 00000000:0EEB 00000000:0000 07 00000000:00000000 00:00000000 00000000 0 0 9999\n"
                                 "  4: garbage\n");
  EXPECT_EQ(udpPorts(42, p.proc()), (std::vector<int>{3820, 8080}));  // 3819 belongs to another process
  EXPECT_EQ(oscPort(42, p.proc()), 3820);
  EXPECT_EQ(oscPort(7, p.proc()), std::nullopt) << "nothing bound: 3819 may be another Ardour's";
}

// Runs the reader's looks at the processes (off the loop in the program) and what they hand back.
void settle(SimLoop& loop, SimBackgroundWork& work, double seconds = 0) {
  for (int i = 0; i < 4; ++i) {
    work.runAll();
    loop.runReady();
  }
  if (seconds > 0) {
    loop.advance(seconds);
    settle(loop, work);
  }
}

TEST(ArdourLocate, FollowsTheArdourOnOurPortsBeforeAnyOther) {
  FakeProc p;
  // A second Ardour, 43, holding a file of its session open; 42 holds none.
  fs::create_directories(p.root / "proc/43/fd");
  fs::create_symlink("/usr/lib/ardour7/ardour-7.3.0~ds0", p.root / "proc/43/exe");
  auto beta = p.session("beta", "beta");
  fs::create_symlink(beta / "interchange/beta/audiofiles/a.wav", p.root / "proc/43/fd/31");
  // Both OSC ports point where nothing listens.
  for (const char* pid : {"42", "43"}) {
    fs::create_symlink("socket:[7001]", p.root / "proc" / pid / "fd/40");
    p.write(std::string("proc/") + pid + "/net/udp",
            "sl local rem st q t r uid timeout inode\n 1: 0100007F:0EFE 00000000:0000 07 0 0 0 0 0 7001\n");
  }

  SimLoop loop;
  SimBackgroundWork work;
  ArdourReader reader(loop, work, p.proc());
  reader.follow(true);
  EXPECT_FALSE(reader.pid()) << "processes are looked at off the loop";
  settle(loop, work);
  EXPECT_EQ(reader.pid(), 42);  // nothing reported: the first found
  EXPECT_FALSE(reader.sessionFile());
  EXPECT_TRUE(reader.serving()) << "a moment to find the session";
  settle(loop, work, ArdourReader::kSettle);
  EXPECT_FALSE(reader.serving()) << "no session known for sure: the surface serves";
  EXPECT_NE(reader.status().find("not known for sure"), std::string::npos) << reader.status();

  reader.candidates = [] { return std::vector<long>{43}; };
  settle(loop, work, 1.0);
  EXPECT_EQ(reader.pid(), 43);
  EXPECT_EQ(reader.sessionFile(), (beta / "beta.ardour").string());

  // Off our ports for a while (Ardour loading another session lets them go): the followed one is kept.
  reader.candidates = [] { return std::vector<long>{}; };
  settle(loop, work, 3.0);
  EXPECT_EQ(reader.pid(), 43);
}

// Ardour's OSC server as the reader meets it: it answers a registration with the snapshot name and, when asked,
// the strip list; it sends a heartbeat when told to; it can fall silent. On the first free port from 3819, on
// loopback (a real Ardour listens on all addresses, so its port is not free here).
class FakeArdourOsc {
 public:
  explicit FakeArdourOsc(SimLoop& loop) : socket_(loop.io()) {
    boost::system::error_code ec;
    for (port = 3819; port <= 3839; ++port) {
      socket_.open(boost::asio::ip::udp::v4(), ec);
      socket_.bind({boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, ec);
      if (!ec) break;
      socket_.close(ec);
    }
    receive();
  }
  // The strips and snapshot it reports.
  std::vector<std::string> strips;
  std::string snapshot = "alpha";
  bool answering = true;
  int port = 0;
  std::vector<boost::asio::ip::udp::endpoint> registrations;  // where each /set_surface came from
  std::vector<int> replyPorts;                                // the reply port each one named

  void heartbeat() { sendToSurface("/heartbeat", {}); }
  // A new OSC server (Ardour opened another session): it knows no surface.
  void forgetSurface() { surface_ = {}; }
  void name(const std::string& s) {
    snapshot = s;
    sendToSurface("/session_name", {s});
  }

 private:
  void receive() {
    socket_.async_receive_from(boost::asio::buffer(buffer_), from_,
                               [this](boost::system::error_code ec, std::size_t n) {
                                 if (ec) return;
                                 const char* path = lo_get_path(buffer_.data(), static_cast<ssize_t>(n));
                                 int result = 0;
                                 lo_message m = lo_message_deserialise(buffer_.data(), n, &result);
                                 const std::string p = path ? path : "";
                                 if (m && p == "/set_surface") {
                                   registrations.push_back(from_);
                                   replyPorts.push_back(lo_message_get_argc(m) >= 7 ? lo_message_get_argv(m)[6]->i : 0);
                                 }
                                 if (m && answering) {
                                   if (p == "/set_surface") {
                                     surface_ = from_;
                                     sendToSurface("/session_name", {snapshot});
                                   } else if (p == "/strip/list") {
                                     int ssid = 0;
                                     for (const auto& s : strips) {
                                       lo_message r = lo_message_new();
                                       lo_message_add_string(r, "AT");
                                       lo_message_add_string(r, s.c_str());
                                       for (int v : {1, 2, 0, 0, ++ssid, 0}) lo_message_add_int32(r, v);
                                       send("#reply", r);
                                     }
                                     lo_message r = lo_message_new();
                                     lo_message_add_string(r, "end_route_list");
                                     send("#reply", r);
                                   }
                                 }
                                 if (m) lo_message_free(m);
                                 receive();
                               });
  }
  void sendToSurface(const char* path, const std::vector<std::string>& texts) {
    lo_message r = lo_message_new();
    for (const auto& s : texts) lo_message_add_string(r, s.c_str());
    if (texts.empty()) lo_message_add_float(r, 1.0f);
    send(path, r);
  }
  void send(const char* path, lo_message r) {
    std::size_t size = 0;
    void* bytes = lo_message_serialise(r, path, nullptr, &size);
    lo_message_free(r);
    boost::system::error_code ec;
    if (bytes && surface_.port() != 0) socket_.send_to(boost::asio::buffer(bytes, size), surface_, 0, ec);
    std::free(bytes);
  }

  boost::asio::ip::udp::socket socket_;
  boost::asio::ip::udp::endpoint from_, surface_;
  std::array<char, 8192> buffer_{};
};

// Ardour 42 with sessions alpha and beta made from the twelve-track fixture, its OSC server the fake's.
struct SessionChange : ::testing::Test {
  void SetUp() override {
    ASSERT_NE(osc.port, 3840) << "no free port from 3819 on";
    for (const char* name : {"alpha", "beta"}) {
      auto dir = p.session(name, name);
      std::ifstream in(std::string(KESTROVA_TEST_DATA) + "/ardour/twelve.ardour");
      std::string xml((std::istreambuf_iterator<char>(in)), {});
      xml.replace(xml.find("name=\"twelve\""), 13, std::string("name=\"") + name + "\"");
      p.write(std::string("sessions/") + name + "/" + name + ".ardour", xml);
      (void)dir;
    }
    fs::create_symlink("socket:[7001]", p.root / "proc/42/fd/40");
    holdPort(osc.port);
    holdOpen("alpha");
    reader.onProject = [this](Project project, std::vector<ProjectSource::Marker>) { last = std::move(project); };
  }
  // Ardour 42's OSC socket is bound to `port` (0: it holds none, as between two sessions).
  void holdPort(int port) {
    std::string table = "sl local rem st q t r uid timeout inode\n";
    if (port != 0) {
      char local[16];
      std::snprintf(local, sizeof local, "%04X", port);
      table += std::string(" 1: 00000000:") + local + " 00000000:0000 07 0 0 0 0 0 7001\n";
    }
    p.write("proc/42/net/udp", table);
  }
  void holdOpen(const std::string& name) {
    std::error_code ignored;
    fs::remove(p.root / "proc/42/fd/31", ignored);
    fs::create_symlink(p.root / "sessions" / name / "interchange" / name / "audiofiles/a.wav",
                       p.root / "proc/42/fd/31");
  }
  // Runs the loop for `seconds` with Ardour's heartbeat each second while it answers.
  void run(double seconds) {
    for (double t = 0; t < seconds; t += 0.5) {
      if (osc.answering && static_cast<int>(t * 2) % 2 == 0) osc.heartbeat();
      settle(loop, work, 0.5);
    }
  }
  std::string file(const std::string& name) { return (p.root / "sessions" / name / (name + ".ardour")).string(); }

  FakeProc p;
  SimLoop loop;
  SimBackgroundWork work;
  FakeArdourOsc osc{loop};
  ArdourReader reader{loop, work, p.proc()};
  std::optional<Project> last;
};

TEST_F(SessionChange, AnotherSessionInTheSameArdourIsFollowedAndTheOldOneDropped) {
  osc.strips = {"Kick In", "Snare Top", "Live Only"};
  reader.follow(true);
  run(2);
  ASSERT_EQ(reader.pid(), 42);
  EXPECT_EQ(reader.sessionFile(), file("alpha"));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->name, "alpha");
  EXPECT_EQ(last->trackNames(), (std::vector<std::string>{"Kick In", "Snare Top", "Live Only"}));
  EXPECT_EQ(last->tracks[0].color, "E03030") << "the file's colour on the live list";
  // Registered from a loopback address of its own, naming its reply port: other surfaces on 127.0.0.1 keep theirs.
  ASSERT_FALSE(osc.registrations.empty());
  EXPECT_NE(osc.registrations[0].address().to_string(), "127.0.0.1");
  EXPECT_EQ(osc.replyPorts[0], osc.registrations[0].port());
  const std::size_t registered = osc.registrations.size();
  run(10);
  EXPECT_EQ(osc.registrations.size(), registered) << "a live Ardour is not registered with again";

  // Ardour closes alpha (its OSC server goes with it) and opens beta, whose OSC server knows nothing of us.
  osc.name(" ");
  osc.answering = false;
  osc.forgetSurface();
  fs::remove(p.root / "proc/42/fd/31");  // its files closed
  settle(loop, work);
  EXPECT_FALSE(reader.sessionFile()) << "the closed session's file no longer holds";
  holdOpen("beta");
  osc.strips = {"Bass DI", "Piano"};
  osc.snapshot = "beta";
  run(4);
  EXPECT_GT(osc.registrations.size(), registered);
  osc.answering = true;
  const double answeredAt = loop.now();
  while (loop.now() - answeredAt < 3 && !(last && last->name == "beta" && last->tracks.size() == 2)) run(0.5);
  EXPECT_LT(loop.now() - answeredAt, 3.0) << reader.status();
  EXPECT_EQ(reader.sessionFile(), file("beta"));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->trackNames(), (std::vector<std::string>{"Bass DI", "Piano"}));
}

TEST_F(SessionChange, AnArdourThatComesOntoOurPortsIsFollowedInsteadOfALiveOne) {
  // The reader follows 42, the first Ardour it found, whose OSC answers; then Ardour 43 joins our MIDI ports.
  osc.strips = {"Kick In", "Snare Top"};
  reader.follow(true);
  run(2);
  ASSERT_EQ(reader.pid(), 42);
  ASSERT_TRUE(reader.osc().live());
  fs::create_directories(p.root / "proc/43/fd");
  fs::create_symlink("/usr/lib/ardour7/ardour-7.3.0~ds0", p.root / "proc/43/exe");
  fs::create_symlink(p.root / "sessions/beta/interchange/beta/audiofiles/a.wav", p.root / "proc/43/fd/31");
  reader.candidates = [] { return std::vector<long>{43, 42}; };
  run(3);
  EXPECT_EQ(reader.pid(), 43) << reader.status();
  EXPECT_EQ(reader.sessionFile(), file("beta")) << reader.status();
  EXPECT_TRUE(reader.osc().state().strips().empty()) << "the other Ardour's strips went with it";
}

TEST_F(SessionChange, ASilentArdourLosesItsStripsAndIsAskedAgainOnANewSocket) {
  osc.strips = {"Kick In", "Snare Top"};
  reader.follow(true);
  run(2);
  ASSERT_TRUE(reader.osc().live());
  ASSERT_EQ(reader.osc().state().strips().size(), 2u);

  osc.answering = false;
  const std::size_t registered = osc.registrations.size();
  run(3);
  EXPECT_FALSE(reader.osc().live());
  EXPECT_TRUE(reader.osc().state().strips().empty()) << "the file alone until Ardour reports again";
  ASSERT_TRUE(last);
  EXPECT_EQ(last->tracks.size(), 12u);
  EXPECT_TRUE(reader.serving());
  // Unanswered registrations once a second; after three, from a new socket (Ardour keeps what it knew of an
  // address that stopped answering).
  run(3);
  ASSERT_GE(osc.registrations.size(), registered + 4);
  EXPECT_EQ(osc.registrations[registered].port(), osc.registrations.front().port());
  EXPECT_NE(osc.registrations.back().port(), osc.registrations.front().port());
  osc.answering = true;
  run(2);
  EXPECT_TRUE(reader.osc().live());
  EXPECT_EQ(reader.osc().state().strips().size(), 2u);
}

TEST_F(SessionChange, ASilentArdourIsRegisteredWithOnlyWhereItIsSeenToListenAgain) {
  osc.strips = {"Kick In", "Snare Top"};
  reader.follow(true);
  run(2);
  ASSERT_TRUE(reader.osc().live());

  // Ardour closes its session: its OSC server goes, and another Ardour takes the port it left.
  osc.answering = false;
  holdPort(0);
  run(3);
  ASSERT_FALSE(reader.osc().live());
  const std::size_t registered = osc.registrations.size();
  osc.forgetSurface();
  osc.answering = true;
  run(4);
  EXPECT_EQ(osc.registrations.size(), registered) << "the port is no longer this Ardour's";
  EXPECT_FALSE(reader.osc().live());
  EXPECT_NE(reader.status().find("holds no OSC port"), std::string::npos) << reader.status();

  // Its next session's OSC server is on the next free port.
  FakeArdourOsc next(loop);
  ASSERT_NE(next.port, osc.port);
  next.strips = {"Bass DI", "Piano", "Organ"};
  holdPort(next.port);
  const double seen = loop.now();
  while (loop.now() - seen < 3 && !reader.osc().live()) {
    next.heartbeat();
    settle(loop, work, 0.5);
  }
  EXPECT_TRUE(reader.osc().live()) << reader.status();
  EXPECT_EQ(osc.registrations.size(), registered);
  EXPECT_EQ(reader.osc().port(), next.port);
  next.heartbeat();
  settle(loop, work, 0.5);
  EXPECT_EQ(reader.osc().state().strips().size(), 3u);
}

TEST(ArdourOscHost, EachProcessRegistersFromALoopbackAddressNoOtherContains) {
  struct Case {
    long pid;
    const char* host;
  };
  for (const auto& c : {Case{1, "127.100.100.101"}, Case{155, "127.100.101.100"}, Case{155 * 155, "127.101.100.100"},
                        Case{155L * 155 * 155 - 1, "127.254.254.254"}, Case{155L * 155 * 155, "127.100.100.100"}})
    EXPECT_EQ(OscLink::ownHost(c.pid).to_string(), c.host) << c.pid;
  // Every address has three digits in each part, so distinct ones never contain one another as text.
  std::set<std::string> hosts;
  for (long pid = 4000000; pid < 4002000; ++pid) {
    const auto host = OscLink::ownHost(pid).to_string();
    EXPECT_EQ(host.size(), 15u) << host;
    hosts.insert(host);
  }
  EXPECT_EQ(hosts.size(), 2000u);
}

// A reader that follows "logic" so the controller's side can be tried before Ardour is a DAW it finds.
class FakeSource final : public ProjectSource {
 public:
  std::string_view dawValue() const override { return "logic"; }
  void follow(bool on) override { following = on; }
  void refresh() override { ++refreshes; }
  bool following = false;
  int refreshes = 0;
};

struct SourceRig {
  SourceRig() {
    controller.source = &source;
    controller.start();
    workspace.launch("com.apple.logic10");
    loop.advance(1.0);
  }
  Project song(std::size_t tracks) {
    Project p;
    p.name = "song";
    for (std::size_t i = 0; i < tracks; ++i) {
      Project::Track t;
      t.n = static_cast<int>(i) + 1;
      t.name = "T";
      p.tracks.push_back(t);
    }
    return p;
  }
  SimLoop loop;
  SimDAW daw{loop};
  MCU mcu{loop, daw.port()};
  SimLogicAX ax{loop};
  SimWorkspace workspace{loop};
  SimAccessibilityTrust trust;
  SimDisplaySleep displaySleep;
  SimScreenLock screenLock;
  SimLogicMenu menu;
  FakeSource source;
  Controller controller{{loop, mcu, ax, workspace, trust, displaySleep, screenLock, menu}};
};

TEST(ArdourController, ProjectsFromTheSourceAreTakenUnderTheReadRules) {
  SourceRig rig;
  ASSERT_TRUE(rig.source.following);
  rig.source.onProject(rig.song(3), {{"Chorus", 9.0}, {"Verse", 5.0}, {"Solo", 6.5, 8.25}});
  EXPECT_EQ(rig.controller.project.tracks.size(), 3u);
  const std::vector<Controller::Marker> markers{{"Verse", 5.0}, {"Solo", 6.5, 8.25}, {"Chorus", 9.0}};
  EXPECT_EQ(rig.controller.markers, markers);
  // A range carries its end in the document; a plain marker has no such key.
  const auto document = rig.controller.projectSnapshot();
  const auto& listed = document.at("markers").as_array();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_FALSE(listed[0].as_object().contains("end"));
  EXPECT_EQ(listed[1].as_object().at("bar").as_double(), 6.5);
  EXPECT_EQ(listed[1].as_object().at("end").as_double(), 8.25);
  EXPECT_FALSE(listed[2].as_object().contains("end"));

  // An empty project is distrusted three times, as a read of the window is.
  for (int i = 0; i < 3; ++i) rig.source.onProject(rig.song(0), {});
  EXPECT_EQ(rig.controller.project.tracks.size(), 3u);
  rig.source.onProject(rig.song(0), {});
  EXPECT_TRUE(rig.controller.project.tracks.empty());

  // Forced reads ask the source to look again instead of reading the window.
  rig.controller.readProject(true);
  EXPECT_EQ(rig.source.refreshes, 1);
  EXPECT_TRUE(rig.controller.readerServes());

  // The DAW quits: the source stops, and a late project does not come back.
  rig.workspace.terminate("com.apple.logic10");
  rig.loop.runReady();
  rig.source.onProject(rig.song(2), {});
  EXPECT_TRUE(rig.controller.project.tracks.empty());
  rig.loop.advance(1.0);
  EXPECT_FALSE(rig.source.following);
}

}  // namespace
}  // namespace kestrova::ardour
