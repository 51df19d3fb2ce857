/*
 * Adapts a Controller to the StripHost interface, so that strip code reaches the loop, the surface
 * and the project through calls forwarded to it. It owns nothing and keeps only a reference, so
 * the Controller must outlive it.
 */
#pragma once
// The controller as the strip machinery sees it: the narrow view it works through.

#include "strips/strip_host.h"

namespace kestrova {

// Declaring the class is enough while only a reference is held.
class Controller;

class ControllerStripHost final : public StripHost {
 public:
  explicit ControllerStripHost(Controller& controller) : c_(controller) {}

  MainLoop& loop() override;
  MCU& mcu() override;
  LogicAX& ax() override;
  const Project& project() const override;
  bool dawIsLogic() const override;
  bool surfaceProject() const override;
  void surfaceWalked(const std::vector<std::string>& names) override;
  bool busy() const override;
  bool markerMode() const override;
  void readProject(bool force) override;
  void mapChanged() override;
  void changed() override;
  void after(double seconds, std::function<void()> action) override;
  void waitUntil(std::function<bool()> check, double timeout, std::function<void()> then) override;
  void whenLCDSettles(std::function<void()> action) override;

 private:
  Controller& c_;
};

}  // namespace kestrova
