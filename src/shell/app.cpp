/*
 * Builds the long-lived objects, publishes some of them through process-wide pointers, and runs
 * the loop until a signal stops it. The constructor chooses between the built-in demo and real
 * MIDI and desktop services. run starts controller, server and demo in that order and then prints
 * the summary; the destructor clears the pointers before the members go.
 */
#include "shell/app.h"

#include "controller/track_colors_hooks.h"

#include <cstdlib>
#include <iostream>
#include <ostream>

#include "controller/track_colors_hooks.h"

namespace kestrova {

namespace {

Controller* installedController = nullptr;

MidiApi chosenMidi(const Options& options) {
  if (options.midi) {
    // Text that parseMidiApi rejects is passed over silently, and the environment decides as if no
    // option was given.
    if (auto api = parseMidiApi(*options.midi)) return *api;
  }
  return midiApiFromEnvironment();
}

std::string midiText(MidiApi api) {
  switch (api) {
    case MidiApi::jack:
      return "MIDI ports \"Kestrova\" on JACK";
    case MidiApi::alsa:
      return "MIDI ports \"Kestrova\" on the ALSA sequencer";
    default:
      return "no MIDI";
  }
}

}  // namespace

Controller& Controller::shared() {
  if (!installedController) std::abort();  // only the program has one; tests build their own
  return *installedController;
}

// Members are initialised in the order the class declares them, not the order written here. mcu_
// reads demo_ and midi_, so these must be declared earlier. In a demo midi_ stays empty, and its
// port must not be dereferenced.
App::App(const Options& options)
    : demo_(options.demo ? std::make_unique<DemoDAW>(loop_) : nullptr),
      midi_(demo_ ? OpenedMidi{} : openMidiPort(chosenMidi(options))),
      mcu_(loop_, demo_ ? demo_->port() : *midi_.port),
      controller_(services()),
      server_(loop_, controller_),
      signals_(loop_.io(), SIGINT, SIGTERM) {
  MainLoop::install(&loop_);
  MCU::install(&mcu_);
  installedController = &controller_;
  Server::install(&server_);
  TrackColors::install(&colors_);
  useTrackColors(controller_, colors_);
}

Controller::Services App::services() {
  if (demo_) return {loop_, mcu_, ax_, demo_->workspace, demo_->trust, displaySleep_, screenLock_, menu_};
  return {loop_, mcu_, ax_, workspace_, trust_, displaySleep_, screenLock_, menu_};
}

App::~App() {
  TrackColors::install(nullptr);
  TrackColors::install(nullptr);
  Server::install(nullptr);
  installedController = nullptr;
  MCU::install(nullptr);
  MainLoop::install(nullptr);
}

std::string App::summary() const {
  std::string line = "Kestrova Link " KESTROVA_VERSION ": ";
  const std::string address = server_.listeningText();
  if (address.empty()) {
    line += "no watch server";
  } else {
    line += "watch server on " + address;
    if (auto ip = Server::ipv4()) line += " (this machine: " + *ip + ")";
  }
  line += ", " + (demo_ ? std::string("playing the built-in demo DAW") : midiText(midi_.api));
  const char* relay = std::getenv("KESTROVA_RELAY");
  // A variable set to the empty string counts as off.
  line += relay && *relay ? ", relay configured but not supported by this build" : ", relay off";
  if (!demo_) return line + ". Waiting for a DAW; Ctrl-C quits.";
  line += ". Ctrl-C quits.";
  const std::string port = std::to_string(Server::port());
  line +=
      "\nTry, from another terminal:\n"
      "  curl -s -X POST 'localhost:" +
      port +
      "/do?c=play'\n"
      "  curl -s localhost:" +
      port +
      "/state\n"
      "  curl -s localhost:" +
      port + "/project";
  return line;
}

int App::run(std::ostream& out) {
  signals_.async_wait([this](const boost::system::error_code& error, int) {
    // A cancelled wait also calls back, with error set; that is no signal and must not stop the
    // loop.
    if (!error) loop_.stop();
  });
  if (!midi_.notice.empty()) std::cerr << midi_.notice << std::endl;
  controller_.start();
  server_.start();
  if (demo_) demo_->launch();
  // Comes after server_.start(), since the summary reports the address the server listens on.
  out << summary() << std::endl;
  loop_.run();
  return 0;
}

}  // namespace kestrova
