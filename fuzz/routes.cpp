// Arbitrary request targets through the router into a controller over the simulated DAW. The input is up to eight
// requests, one a line; a line starting with 'P' is a POST of the rest, any other a GET of the whole line. Checks:
// every request is answered exactly once within the longest wait a route allows, every command it started has
// ended within bounded simulated time after that (the surface and the window fall quiet), and the loop still comes
// back from each step (a task that re-posts itself for ever would hang here, which the fuzzer reports).

#include "controller/controller.h"
#include "fuzz_check.h"
#include "platform/pairing_question.h"
#include "reader/ax_logic_ax.h"
#include "server/server.h"
#include "sim/sim_ax_tree.h"
#include "sim/sim_daw.h"
#include "sim/sim_loop.h"
#include "sim/sim_pairing_question.h"
#include "support/sim_services.h"
#include "surface/mcu.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace kestrova;

// The longest any route may keep a request: a pairing question waits a minute for its person.
constexpr double kLongestAnswer = 75;
// After that, what a command started must have finished within.
constexpr double kLongestCommand = 120;

// The DAW's window as the real reader sees it: a control bar with its tempo slider.
constexpr const char* kWindow = R"({"application": {"bundleID": "com.apple.logic10", "pid": 1}, "windows": [
  {"title": "Song.logicx - Tracks", "children": [{"description": "Control Bar", "children": [
    {"role": "AXSlider", "description": "Tempo", "value": 120}]}]}]})";

struct World {
  SimLoop loop;
  SimDAW daw{loop};
  MCU mcu{loop, daw.port()};
  SimServices sim{loop};
  // The real window reader over the simulated window, so commands that work the window run their own code.
  std::unique_ptr<SimAXTree> window = SimAXTree::fromJSON(kWindow);
  double ticks = 0;
  AXLogicAX ax{loop, *window, [this] { return ticks; }};
  Controller controller{
      Controller::Services{loop, mcu, ax, sim.workspace, sim.trust, sim.displaySleep, sim.screenLock, sim.menu}};
  SimPairingPanel* panel = new SimPairingPanel;
  PairingQuestion pairing{loop, std::unique_ptr<PairingPanel>(panel), "Fuzz Mac"};
  Server server{loop, controller, &pairing, [] { return std::string(43, 'k'); }};

  World() {
    server.notice = [](std::string_view) {};
    server.addressLookup = [] { return std::string("192.168.1.20"); };
    server.attach();
    sim.workspace.launch("com.apple.logic10");
    controller.start();
    loop.advance(3);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  std::vector<std::pair<std::string, std::string>> requests;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty() && requests.size() < 8) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const bool post = !line.empty() && line.front() == 'P';
    if (post) line.remove_prefix(1);
    requests.emplace_back(post ? "POST" : "GET", std::string(line));
  }
  if (requests.empty()) return 0;

  World world;
  fuzz::check(world.mcu.online, "the simulated DAW did not come online");

  std::vector<int> answers(requests.size(), 0);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    world.server.request(requests[i].first, requests[i].second, [&answers, i](std::string_view) { ++answers[i]; });
    world.loop.runReady();
  }
  // A watch asking to pair is answered by its person at some point: "Don't Allow" after ten seconds.
  for (double t = 0; t < kLongestAnswer; t += 0.5) {
    world.ax.drain();
    world.loop.advance(0.5);
    if (t == 10 && world.panel->showing()) world.panel->press(false);
  }
  for (std::size_t i = 0; i < requests.size(); ++i)
    fuzz::check(answers[i] == 1, answers[i] ? "a request was answered twice" : "a request was never answered",
                requests[i].second);

  // Whatever the requests started (presses, jogs, strip moves, tempo steps) is over two minutes later: in the half
  // minute after that, the surface sends nothing and the window is asked for nothing more.
  for (double t = 0; t < kLongestCommand; t += 1) {
    world.ax.drain();
    world.loop.advance(1);
  }
  world.ax.drain();
  world.daw.memory().clearSent();
  world.window->resetCounts();
  for (double t = 0; t < 30; t += 1) {
    world.ax.drain();
    world.loop.advance(1);
  }
  world.ax.drain();
  fuzz::check(world.daw.memory().sentBytes().empty(), "the surface still sends two minutes after the last answer",
              requests.back().second);
  fuzz::check(world.window->counts().of(SimAXTree::Call::set) == 0,
              "the window is still written to two minutes after the last answer", requests.back().second);
  return 0;
}
