#include "shell/linux/app.h"

#include "controller/track_colors_hooks.h"
#include "platform/user_defaults.h"
#include "shell/demo_port.h"
#include "shell/qr_code.h"

#include <algorithm>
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

bool displayKnown() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

DesktopParts openDesktop(const Options& options) {
  if (options.noGui || !displayKnown()) return {};
  std::string problem;
  DesktopParts desktop = openDesktopModule(problem);
  if (!problem.empty()) {
    std::cerr << "The desktop module could not be loaded (" << problem << "): running without the status icon."
              << std::endl;
  } else if (!desktop.desktop) {
    std::cerr << "The display could not be opened: running without the status icon." << std::endl;
  }
  return desktop;
}

}  // namespace

Controller& Controller::shared() {
  if (!installedController) std::abort();  // only the program has one; tests build their own
  return *installedController;
}

App::App(const Options& options)
    : glib_(loop_.io()),
      desktop_(openDesktop(options)),
      demo_(options.demo ? std::make_unique<DemoDAW>(loop_) : nullptr),
      midi_(demo_ ? OpenedMidi{} : openMidiPort(chosenMidi(options))),
      mcu_(loop_, demo_ ? demo_->port() : *midi_.port),
      workspace_(loop_, demo_ ? MidiApi::none : midi_.api),
      controller_(services()),
      question_(std::make_unique<PairingQuestion>(
          loop_, desktop_.desktop ? desktop_.newPanel() : std::make_unique<TerminalPairingPanel>(loop_))),
      server_(loop_, controller_, nullptr, [this] { return key_.key(); }),
      relay_(
          loop_,
          [this](std::string_view method, std::string_view target, Server::Reply reply) {
            server_.request(method, target, std::move(reply));
          },
          Relay::Settings::fromEnvironment(), nullptr, [this] { return key_.key(); }),
      pairing_(
          loop_, *pairingStore_, [this] { return relay_.address(); }, Server::ipv4),
      relayLink_(relay_, &key_),
      advertiser_([](const std::string& line) { std::cerr << line << std::endl; }),
      // The demo's stand-in has a window to read regions and colours from; a real DAW on Linux has none.
      shell_(Shell::Parts{loop_, controller_, server_, relayLink_, loginItem_, desktop_.desktop.get(),
                          demo_ ? &demo_->trust : nullptr, demo_ ? &demoCapture_ : nullptr,
                          PairingQuestion::computerName(), [this] { key_.whenKnown([this] { pairing_.start(); }); },
                          [this] { loop_.stop(); }, &advertiser_, nullptr}),
      signals_(loop_.io(), SIGINT, SIGTERM) {
  server_.keyReady = [this] { return key_.known(); };
  launch_.desktop = desktop_.desktop != nullptr;
  launch_.portSet = std::getenv("KESTROVA_PORT") != nullptr;
  launch_.atLogin = options.login;
  launch_.demo = options.demo;
  launch_.forceWelcome = options.welcome;
  UserDefaults::install(defaults_.get());
  PairingStore::install(pairingStore_.get());
  SharedKey::install(&sharedKey_);
  launch_.noWelcome = UserDefaults::shared().boolean("NoWelcome");
  qr_ = options.qr;
  PairingQuestion::install(question_.get());
  MainLoop::install(&loop_);
  MCU::install(&mcu_);
  installedController = &controller_;
  Server::install(&server_);
  Relay::install(&relay_);
  TrackColors::install(&colors_);
  useTrackColors(controller_, colors_);
  if (!demo_ && ardour::ArdourReader::enabledByEnvironment()) {
    ardour_ = std::make_unique<ardour::ArdourReader>(loop_, background_);
    // The Ardour on our MIDI ports first: another user's or another test's Ardour may run beside it.
    ardour_->candidates = [this] {
      std::vector<long> peers, others;
      const auto& ids = Controller::bundleIDs(Controller::DAW::ardour);
      for (const auto& app : workspace_.runningApplications()) {
        if (app.pid <= 0 || std::find(ids.begin(), ids.end(), app.bundleID) == ids.end()) continue;
        (app.midiPeer ? peers : others).push_back(app.pid);
      }
      peers.insert(peers.end(), others.begin(), others.end());
      return peers;
    };
    controller_.source = ardour_.get();
  }
}

Controller::Services App::services() {
  if (demo_) return {loop_, mcu_, ax_, demo_->workspace, demo_->trust, displaySleep_, screenLock_, menu_};
  return {loop_, mcu_, ax_, workspace_, trust_, displaySleep_, screenLock_, menu_};
}

App::~App() {
  // The widgets go first, while the shell's models they show are still there.
  desktop_.desktop.reset();
  TrackColors::install(nullptr);
  Relay::install(nullptr);
  PairingQuestion::install(nullptr);
  Server::install(nullptr);
  installedController = nullptr;
  MCU::install(nullptr);
  SharedKey::install(nullptr);
  PairingStore::install(nullptr);
  UserDefaults::install(nullptr);
  MainLoop::install(nullptr);
}

std::string App::readSystemKey() {
  // The thread's own stores, not the program's: nothing it holds is destroyed under it at exit.
  auto store = makeSystemKeyStore();
  auto defaults = makeSystemUserDefaults();
  SharedKey key(*store, *defaults);
  return key.value();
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
  line += ", " + relay_.summary();
  const std::string port = std::to_string(server_.boundPort().value_or(Server::port()));
  const std::string at = "localhost:" + port;
  const std::string remote = address.empty() ? std::string() : "\nThe remote in a browser: http://" + at + "/";
  if (!demo_) return line + ". Waiting for a DAW; Ctrl-C quits." + remote;
  line += ". Ctrl-C quits." + remote;
  line += "\nTry, from another terminal:\n";
  line += "  curl -s -X POST '" + at + "/do?c=play'\n";
  line += "  curl -s " + at + "/state\n";
  line += "  curl -s " + at + "/project";
  return line;
}

std::string App::pageCode() {
  const std::string link = server_.pageLink(true);
  if (link.empty()) return "No QR code: this computer has no address on the local network.\n";
  const auto code = encodeQr(link);
  if (!code) return "No QR code: the address does not fit one.\n";
  // The address is printed without the key; the code holds it.
  return "Scan with a phone on this network to open the remote, paired (" + server_.pageLink(false) + "):\n" +
         qrTerminalText(*code);
}

int App::run(std::ostream& out) {
  signals_.async_wait([this](const boost::system::error_code& error, int) {
    if (!error) loop_.stop();
  });
  glib_.start();
  // Opening the program again on a desktop shows the running one's window; a second start at login shows nothing.
  // Development runs (KESTROVA_PORT) and demos stand alone.
  if (desktop_.desktop && !launch_.standsAlone()) {
    auto outcome = SingleInstance::claim([this] { shell_.showWelcome(); }, instance_, launch_.reopensRunning());
    if (outcome == SingleInstance::Outcome::reopened) {
      out << "Kestrova Link is already running: its window is shown." << std::endl;
      return 0;
    }
    if (outcome == SingleInstance::Outcome::running) return 0;
  }
  if (!midi_.notice.empty()) std::cerr << midi_.notice << std::endl;
  if (!demo_) workspace_.start();
  key_.start();
  if (demo_ && !launch_.portSet) {
    const std::string moved = listenForDemo(server_, Server::port());
    if (!moved.empty()) std::cerr << moved << std::endl;
  }
  shell_.start(launch_);
  if (demo_) {
    // Tests give a demo track a name of their choosing ("20=<name>").
    if (const char* rename = std::getenv("KESTROVA_DEMO_RENAME")) {
      const std::string text = rename;
      const std::size_t equals = text.find('=');
      if (equals != std::string::npos)
        demo_->renameTrack(std::atoi(text.substr(0, equals).c_str()), text.substr(equals + 1));
    }
    demo_->launch();
  }
  out << summary() << std::endl;
  if (qr_) out << pageCode() << std::flush;
  loop_.run();
  return 0;
}

}  // namespace kestrova
