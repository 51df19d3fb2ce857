#pragma once
// What the strip machinery needs from its owner: the surface, the project, a few of the owner's flags, and its
// timing helpers. The controller implements it; the strip objects see nothing else of the controller.

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "reader/project.h"

namespace kestrova {

class MainLoop;
class MCU;
class LogicAX;

// Timestamps are MainLoop::now() seconds; "never" sorts before every real time.
inline constexpr double kNever = -std::numeric_limits<double>::infinity();

class StripHost {
 public:
  virtual ~StripHost() = default;

  virtual MainLoop& loop() = 0;
  virtual MCU& mcu() = 0;
  virtual LogicAX& ax() = 0;
  virtual const Project& project() const = 0;

  // Only Logic Pro's strips are walked, and those of a DAW whose tracks come from the surface.
  virtual bool dawIsLogic() const = 0;
  // No reader serves the DAW: its tracks are the channels a walk passes.
  virtual bool surfaceProject() const = 0;
  // A walk passed these channels (in order, none blank): they become the project's tracks.
  virtual void surfaceWalked(const std::vector<std::string>& names) = 0;
  // A long command (a retake, a marker scan...) is moving the transport.
  virtual bool busy() const = 0;
  // The LCD shows markers, not strip names.
  virtual bool markerMode() const = 0;

  virtual void readProject(bool force) = 0;
  // The strip map changed: the project document must be sent again.
  virtual void mapChanged() = 0;
  // Something the state document shows changed.
  virtual void changed() = 0;

  // Delayed work on the loop, dropped if the owner is gone by then.
  virtual void after(double seconds, std::function<void()> action) = 0;
  virtual void waitUntil(std::function<bool()> check, double timeout, std::function<void()> then) = 0;
  virtual void whenLCDSettles(std::function<void()> action) = 0;
};

}  // namespace kestrova
