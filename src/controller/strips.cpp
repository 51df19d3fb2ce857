// The controller's strip operations hand over to its `strips`; the view the strips have of the controller.

#include "controller/controller.h"
#include "strips/fit.h"
#include "strips/values.h"
#include "surface/mcu.h"

namespace kestrova {

// ---- The controller's strip operations ----

bool Controller::abbreviates(std::string_view shortName, std::string_view longName) {
  // The namespace must be spelled out: inside this member the bare name finds the member itself,
  // and the call would recurse without end.
  return kestrova::abbreviates(shortName, longName);
}

std::array<std::string, 8> Controller::stripNames() const { return strips.fitting.stripNames(); }

std::optional<int> Controller::selectedStrip() const { return strips.fitting.selectedStrip(); }

// followSurface indexes this list with the offset plus the strip's place: at offset 8, strip index
// 2 reads entry 10.
std::vector<Project::Track> Controller::stripTracks() const { return strips.fitting.stripTracks(); }

std::optional<int> Controller::strictOffset() { return strips.fitting.strictOffset(); }

std::optional<int> Controller::stripOffset() { return strips.fitting.offset(); }

long long Controller::pos(int n) { return strips.fitting.pos(n); }

std::string Controller::dB(int raw) { return faderDB(raw); }

int Controller::unity() { return unityFader(); }

std::string Controller::automationMode() const { return strips.commands.automationMode(); }

std::optional<int> Controller::pan(std::string_view text) { return panValue(text); }

void Controller::note(std::string_view text) { strips.activity.note(text); }

void Controller::mapStrips() { strips.mapper.mapStrips(); }

void Controller::checkMap() { strips.mapper.checkMap(); }

// An empty key is passed on as empty, not as an empty string.
void Controller::withStrip(int n, bool background, std::optional<std::string> key, std::function<void(int)> f) {
  strips.jobs.withStrip(n, background, std::move(key), std::move(f));
}

// An empty `on` stays distinct from false all the way to the strip command.
void Controller::track(int n, std::string_view word, std::optional<bool> on) { strips.commands.track(n, word, on); }

void Controller::view(long long first, long long last) { strips.window.view(first, last); }

void Controller::faderBy(double fraction) { strips.commands.faderBy(fraction); }

void Controller::faderToUnity() { strips.commands.faderToUnity(); }

void Controller::panBy(long long detents) { strips.commands.panBy(detents); }

void Controller::panToCentre() { strips.commands.panToCentre(); }

void Controller::automation(std::string_view word) { strips.commands.automation(word); }

void Controller::tempoBy(long long steps) { strips.commands.tempoBy(steps); }

// ---- The controller as the strips see it ----

MainLoop& ControllerStripHost::loop() { return c_.loop; }

MCU& ControllerStripHost::mcu() { return c_.mcu; }

LogicAX& ControllerStripHost::ax() { return c_.ax; }

// A reference to the controller's own project, not a snapshot: surfaceWalked leads to setProject,
// so don't hold on to tracks taken from it across that call.
const Project& ControllerStripHost::project() const { return c_.project; }

// With no DAW found the optional is empty and compares unequal, so the answer is false.
bool ControllerStripHost::dawIsLogic() const { return c_.daw == Controller::DAW::logic; }

// False while no DAW is found, for Logic, and while a reader serves the DAW; worked out on each
// call, so don't keep the answer.
bool ControllerStripHost::surfaceProject() const { return c_.surfaceProject(); }

void ControllerStripHost::surfaceWalked(const std::vector<std::string>& names) { c_.surfaceWalked(names); }

bool ControllerStripHost::busy() const { return c_.busy.has_value(); }

bool ControllerStripHost::markerMode() const { return c_.markerMode; }

void ControllerStripHost::readProject(bool force) { c_.readProject(force); }

// The version goes up before the callbacks run, so a listener that reads it sees the new number:
// from 7, both are called with 8 in place. Each callback is tested first because calling an empty
// std::function throws.
void ControllerStripHost::mapChanged() {
  ++c_.projectVersion;
  if (c_.onProjectChange) c_.onProjectChange();
  if (c_.onChange) c_.onChange();
}

// Unlike mapChanged, this leaves projectVersion alone and skips onProjectChange, so whoever
// compares versions sees the same project.
void ControllerStripHost::changed() {
  if (c_.onChange) c_.onChange();
}

void ControllerStripHost::after(double seconds, std::function<void()> action) { c_.after(seconds, std::move(action)); }

// Both callables are taken by value and moved on, which spares a second copy of what they
// captured.
void ControllerStripHost::waitUntil(std::function<bool()> check, double timeout, std::function<void()> then) {
  c_.waitUntil(std::move(check), timeout, std::move(then));
}

void ControllerStripHost::whenLCDSettles(std::function<void()> action) { c_.whenLCDSettles(std::move(action)); }

}  // namespace kestrova
