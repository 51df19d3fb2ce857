#include "shell/app.h"

#include <cstdlib>
#include <iostream>
#include <ostream>

namespace kestrova {

namespace {

Controller* installedController = nullptr;

MidiApi chosenMidi(const Options& options) {
  if (options.midi) {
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

App::App(const Options& options)
    : midi_(openMidiPort(chosenMidi(options))),
      mcu_(loop_, *midi_.port),
      ax_(loop_),
      controller_(Controller::Services{loop_, mcu_, ax_, workspace_, trust_, displaySleep_, screenLock_, menu_}),
      server_(loop_, controller_),
      relay_(
          loop_,
          [this](std::string_view method, std::string_view target, Server::Reply reply) {
            server_.request(method, target, std::move(reply));
          },
          Relay::Settings::fromEnvironment()),
      pairing_(
          loop_, PairingStore::shared(), [this] { return relay_.address(); }, Server::ipv4),
      signals_(loop_.io(), SIGINT, SIGTERM) {
  MainLoop::install(&loop_);
  MCU::install(&mcu_);
  installedController = &controller_;
  Server::install(&server_);
  Relay::install(&relay_);
}

App::~App() {
  Relay::install(nullptr);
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
  line += ", " + midiText(midi_.api);
  line += ", " + relay_.summary();
  line += ". Waiting for a DAW; Ctrl-C quits.";
  return line;
}

int App::run(std::ostream& out) {
  signals_.async_wait([this](const boost::system::error_code& error, int) {
    if (!error) loop_.stop();
  });
  if (!midi_.notice.empty()) std::cerr << midi_.notice << std::endl;
  controller_.start();
  server_.start();
  relay_.start();
  pairing_.start();
  out << summary() << std::endl;
  loop_.run();
  return 0;
}

}  // namespace kestrova
