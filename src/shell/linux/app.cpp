#include "shell/linux/app.h"

#include "controller/track_colors_hooks.h"
#include "platform/key_store.h"
#include "platform/shared_key.h"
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
// More tracks than any song has; the demo's window is drawn for all of them.
constexpr int kMostDemoTracks = 5000;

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
      workspace_(loop_, demo_ ? MidiApi::none : midi_.api, "/proc", &background_),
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
  // A key is checked only once both the shared key and the browsers' keys are known.
  server_.keyReady = [this] { return key_.known() && browsersFetch_.known(); };
  server_.devices = &devices_;
  server_.onNewKey = [this] { newKey(); };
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
    // The Ardour on our MIDI ports: another Ardour of this user may run beside it. None while no Ardour is on them
    // (as while Ardour loads another session): the reader then keeps the one it follows while it lives.
    ardour_->candidates = [this] {
      std::vector<long> peers;
      const auto& ids = Controller::bundleIDs(Controller::DAW::ardour);
      for (const auto& app : workspace_.runningApplications())
        if (app.pid > 0 && app.midiPeer && std::find(ids.begin(), ids.end(), app.bundleID) != ids.end())
          peers.push_back(app.pid);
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
  keyWriter_.drain();  // a change of keys still being written is not lost by quitting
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

std::string App::readSystemBrowsers() {
  auto store = makeSystemKeyStore(KeyItem::browsers);
  KeyStore::Read read = store->read();
  if (read.status == KeyStore::Read::Status::failed) return KeyFetch::unreadable;
  return read.status == KeyStore::Read::Status::found ? std::move(read.key) : std::string();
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
  std::string text;
  const std::string link = server_.pageLink(true);
  if (link.empty()) {
    text = "No QR code: this computer has no address on the local network.\n";
  } else if (const auto code = encodeQr(link)) {
    // The address is printed without the key; the code holds it.
    text = "Scan with a phone on this network to open the remote, paired (" + server_.pageLink(false) + "):\n" +
           qrTerminalText(*code);
  } else {
    text = "No QR code: the address does not fit one.\n";
  }
  // With the relay on, the same page from anywhere.
  const std::string anywhere = relay_.state() == Relay::State::off ? std::string() : relay_.pageLink(true);
  if (anywhere.empty()) return text;
  const auto code = encodeQr(anywhere);
  if (!code) return text + "No QR code for the relay: its address does not fit one.\n";
  return text + "Or scan this one to open the remote from anywhere, through the relay (" + relay_.pageLink(false) +
         "):\n" + qrTerminalText(*code);
}

void App::browsersKnown() {
  const std::string text = browsersFetch_.key();
  const bool readable = text != KeyFetch::unreadable;
  if (readable && !devices_.load(text)) {
    std::cerr << "Kestrova Link: the stored list of paired browsers is damaged; they have to pair again." << std::endl;
  }
  if (!readable) {
    // Writing now would replace a list that is only out of reach for the moment.
    std::cerr << "Kestrova Link: the paired browsers cannot be read now (is the keyring locked?); a browser paired "
                 "now works until Kestrova Link quits."
              << std::endl;
    return;
  }
  devices_.save = [this](const std::string& list) {
    keyWriter_.async([this, list] {
      auto store = makeSystemKeyStore(KeyItem::browsers);
      store->read();
      if (store->write(list)) return;
      loop_.post([] {
        std::cerr << "Kestrova Link: could not save the paired browsers; a change made now lasts until Kestrova Link "
                     "quits."
                  << std::endl;
      });
    });
  };
}

void App::newKey() {
  std::string key = SharedKey::make();
  if (key.size() != SharedKey::length) {
    std::cerr << "Kestrova Link: could not make a new key; the old one stays." << std::endl;
    return;
  }
  key_.replace(key);
  server_.keyChanged();
  relay_.keyChanged();
  std::cerr << "Kestrova Link: the watch key was replaced; the watch has to pair again." << std::endl;
  keyWriter_.async([this, key = std::move(key)] {
    auto store = makeSystemKeyStore();
    store->read();
    if (store->write(key)) return;
    loop_.post([] {
      std::cerr << "Kestrova Link: could not save the new watch key; after a restart the old one is back." << std::endl;
    });
  });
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
  browsersFetch_.start();
  browsersFetch_.whenKnown([this] { browsersKnown(); });
  if (demo_ && !launch_.portSet) {
    const std::string moved = listenForDemo(server_, Server::port());
    if (!moved.empty()) std::cerr << moved << std::endl;
  }
  shell_.start(launch_);
  if (demo_) {
    // Big projects for tests and benchmarks: the song repeated to this many tracks.
    if (const char* tracks = std::getenv("KESTROVA_DEMO_TRACKS")) {
      const int count = std::atoi(tracks);
      if (count > 0 && count <= kMostDemoTracks) demo_->useTracks(count);
    }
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
  if (qr_) {
    // The code holds a key: it is printed once the key store has answered, never with a key not yet known.
    if (!server_.keyKnown()) out << "The QR code follows once the keyring has answered." << std::endl;
    auto print = [this, &out] { out << pageCode() << std::flush; };
    key_.whenKnown([this, print] { browsersFetch_.whenKnown(print); });
  }
  loop_.run();
  return 0;
}

}  // namespace kestrova
