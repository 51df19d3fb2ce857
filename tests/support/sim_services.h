#pragma once
// Every service the controller works through, simulated: a scripted window reader, a workspace and the desktop
// services. Tests, benchmarks and a demo build a controller over these and a simulated DAW.

#include "controller/controller.h"
#include "reader/sim_logic_ax.h"
#include "sim/sim_desktop.h"

namespace kestrova {

class MCU;

struct SimServices {
  explicit SimServices(MainLoop& loop) : ax(loop), workspace(loop) {}

  Controller::Services services(MainLoop& loop, MCU& mcu) {
    return {loop, mcu, ax, workspace, trust, displaySleep, screenLock, menu};
  }

  SimLogicAX ax;
  SimWorkspace workspace;
  SimAccessibilityTrust trust;
  SimDisplaySleep displaySleep;
  SimScreenLock screenLock;
  SimLogicMenu menu;
};

}  // namespace kestrova
