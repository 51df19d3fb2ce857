#pragma once
// The program's demo on simulated time: the stand-in DAW, the surface on its in-memory port, the controller
// reading the stand-in's window, and the real HTTP server that tests reach over loopback sockets.

#include "controller/controller.h"
#include "controller/track_colors_hooks.h"
#include "platform/pairing_question.h"
#include "reader/ax_logic_ax.h"
#include "reader/ax_logic_menu.h"
#include "reader/track_colors.h"
#include "server/server.h"
#include "server/server_fixture.h"
#include "sim/demo_daw.h"
#include "sim/sim_background_work.h"
#include "sim/sim_loop.h"
#include "sim/sim_pairing_question.h"
#include "surface/mcu.h"

#include <boost/json/parse.hpp>

namespace kestrova::demo_test {

using testing_server::bodyOf;
using testing_server::LoopbackClient;

struct DemoWorld {
  SimLoop loop;
  DemoDAW demo{loop};
  MCU mcu{loop, demo.port()};
  AXLogicAX ax{loop, demo.accessibility()};
  AXLogicMenu menu{demo.accessibility()};
  SimBackgroundWork background;
  TrackColors colors{loop, demo.capture(), background};
  SimDisplaySleep displaySleep;
  SimScreenLock screenLock;
  Controller controller{{loop, mcu, ax, demo.workspace, demo.trust, displaySleep, screenLock, menu}};
  PairingQuestion pairing{loop, std::make_unique<SimPairingPanel>(), "Test Mac"};
  Server server{loop, controller, &pairing, [] { return std::string(testing_server::kKey); }};
  std::unique_ptr<LoopbackClient> client;

  // `settle`: how long the world runs before the test starts (by default long enough for the first read and the
  // walk over the strips that follows it).
  // `tracks`: the song repeated to that many tracks (0: the song as it is).
  explicit DemoWorld(double settle = 8, int tracks = 0) {
    if (tracks > 0) demo.useTracks(tracks);
    server.addressLookup = [] { return std::string("192.168.1.20"); };
    useTrackColors(controller, colors);
    controller.start();
    server.attach();
    EXPECT_TRUE(server.listen(0));
    demo.launch();
    client = std::make_unique<LoopbackClient>(loop, *server.boundPort());
    state();  // a watch arrives: the controller starts reading the DAW's window
    advance(settle);
  }

  void advance(double seconds) {
    // Small steps, so the sockets are served between the stand-in's ticks.
    // The window reader's worker and the colour sampler finish their work before time moves on.
    for (double t = 0; t < seconds; t += 0.01) {
      loop.advance(0.01);
      ax.drain();
      loop.runReady();
      background.runAll();
      loop.runReady();
      client->pump(1);
    }
  }

  boost::json::object ask(const std::string& method, const std::string& target) {
    client->send(method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    auto reply = client->reply();
    if (!reply) return {};
    return boost::json::parse(bodyOf(*reply)).as_object();
  }
  boost::json::object state() { return ask("GET", "/state"); }
  boost::json::object project() { return ask("GET", "/project"); }
};

}  // namespace kestrova::demo_test
