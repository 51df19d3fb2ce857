/*
 * Plays the host side of a Mackie-style control surface: bytes the surface sends are split into
 * messages, change a simulated transport and mixer, and are answered with lights, fader positions,
 * LCD text and time digits. Input runs from Port::send() through heard() and handle() to act(), or
 * straight to a strip's fader or pan. Output gathers in send(), which injects it from the main
 * loop after a delay. There is no locking here, so calls and loop callbacks must share one thread.
 */
#include "sim/sim_daw.h"

#include "surface/buttons.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kestrova {

namespace {

constexpr std::uint8_t kHeader[] = {0xF0, 0x00, 0x00, 0x66, 0x14};
// Playing adds small fractions of a beat, so a position a rounding error short of a bar line still
// counts as on it.
constexpr double kEpsilon = 1e-9;
constexpr std::uint8_t kOn = 0x7F;
constexpr int kCellWidth = 6;  // characters of a name in a 7-character LCD cell

bool isLowerVowel(char c) { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u'; }

// The seven characters of a lower-line cell showing a pan value; the centre shows as 0.
std::string panCell(int pan) {
  char text[16];
  if (pan == 0) {
    std::snprintf(text, sizeof text, "   0   ");
  } else {
    std::snprintf(text, sizeof text, "%5s  ", (pan > 0 ? "+" + std::to_string(pan) : std::to_string(pan)).c_str());
  }
  return std::string(text).substr(0, 7);
}

// Mackie seven-segment character code.
std::uint8_t segment(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<std::uint8_t>(c - 'A' + 1);
  if (c >= 'a' && c <= 'z') return static_cast<std::uint8_t>(c - 'a' + 1);
  if ((c >= '0' && c <= '9') || c == '-') return static_cast<std::uint8_t>(c);
  return 0x20;
}

}  // namespace

class SimDAW::Port final : public MidiPort {
 public:
  explicit Port(SimDAW& daw) : daw_(daw) {}
  bool open(const std::string& name, Receiver receiver) override {
    return daw_.memory_.open(name, std::move(receiver));
  }
  bool canSend() const override { return daw_.memory_.canSend(); }
  void send(std::span<const std::uint8_t> bytes) override {
    daw_.memory_.send(bytes);
    // Runs within the surface's own send() call; what the DAW answers comes later, through the
    // loop.
    if (daw_.memory_.canSend()) daw_.heard(bytes);
  }
  void stopReceiving() override { daw_.memory_.stopReceiving(); }
  std::string backendName() const override { return "memory"; }

 private:
  SimDAW& daw_;
};

// port_ refers to the object portImpl_ owns, which must therefore exist first. The beats light is
// set in lights_ without sending; connect() sends it later.
SimDAW::SimDAW(MainLoop& loop) : loop_(loop), portImpl_(std::make_unique<Port>(*this)), port_(*portImpl_) {
  lcd_.fill(0x20);
  lights_[button::beatsLight] = 0x7F;
}

// Loop callbacks hold their own copy of alive_, so a reply or late paint still queued finds false
// and returns without touching the dead object.
SimDAW::~SimDAW() {
  *alive_ = false;
  transport_.cancel();
}

// Cuts a packet into messages: SysEx runs to its 0xF7, program change and channel pressure take 2
// bytes, the rest 3. A message cut off at the packet's end is dropped, as nothing is carried over
// to the next packet.
void SimDAW::heard(std::span<const std::uint8_t> bytes) {
  // The surface sends whole messages per packet, without running status.
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t status = bytes[i];
    if (status == 0xF0) {
      std::size_t end = i + 1;
      while (end < bytes.size() && bytes[end] != 0xF7) ++end;
      if (end >= bytes.size()) return;
      handle(bytes.subspan(i, end - i + 1));
      i = end + 1;
    } else if (status & 0x80) {
      const std::size_t need = ((status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0) ? 2 : 3;
      if (i + need > bytes.size()) return;
      handle(bytes.subspan(i, need));
      i += need;
    } else {
      ++i;  // stray data byte
    }
  }
}

void SimDAW::handle(std::span<const std::uint8_t> message) {
  received.emplace_back(message.begin(), message.end());
  const std::uint8_t status = message[0];
  if (status == 0xF0) {
    if (message.size() < 7 || !std::equal(std::begin(kHeader), std::end(kHeader), message.begin())) return;
    const std::uint8_t command = message[5];
    if (command == 0x01 && answerGreeting) {
      // Host connection reply: serial and a response code; the surface confirms with 0x03.
      std::vector<std::uint8_t> reply(std::begin(kHeader), std::end(kHeader));
      reply.push_back(0x02);
      for (std::size_t k = 6; k < 13 && k < message.size() - 1; ++k) reply.push_back(message[k]);
      for (int k = 0; k < 4; ++k) reply.push_back(0x00);
      reply.push_back(0xF7);
      send(std::move(reply));
    } else if (command == 0x03) {
      connect();
    }
    return;
  }
  const std::uint8_t kind = status & 0xF0;
  if (kind == 0x90 && message.size() == 3) {
    const std::uint8_t note = message[1];
    // Nine touch notes but eight strips: the ninth is taken here too, so it never counts as a
    // button, and gets no fader answer.
    if (note >= button::faderTouch1 && note <= button::faderTouch1 + 8) {
      // Let go: the host shows where the fader ended up.
      const int strip = note - button::faderTouch1;
      if (message[2] == 0 && strip < 8) {
        const Channel* c = onStrip(strip);
        const int value = c ? c->fader : 0;
        send({static_cast<std::uint8_t>(0xE0 + strip), static_cast<std::uint8_t>(value & 0x7F),
              static_cast<std::uint8_t>(value >> 7)});
      }
      return;
    }
    const bool answered = answersPresses && note >= 0x2E && note <= 0x31;
    if (message[2] != 0) {
      // Each button already down becomes a modifier. With Shift held, pressing and releasing
      // Marker records Marker with Shift in its held list and acts on it; letting Shift go
      // afterwards does nothing.
      for (auto h : held_) usedAsModifier_.insert(h);
      held_.insert(note);
      if (answered) send({0x90, note, kOn});
    } else {
      // A button acts on release, unless another went down while it was held (it was a modifier).
      if (!held_.erase(note)) return;
      if (usedAsModifier_.erase(note)) return;
      presses.push_back({note, std::vector<std::uint8_t>(held_.begin(), held_.end())});
      act(note);
      if (answered) send({0x90, note, 0});
    }
  } else if (kind == 0xB0 && message.size() == 3 && message[1] == 0x3C) {
    ++jogSteps;
    jog(message[2] < 0x40);
  } else if (kind == 0xB0 && message.size() == 3 && message[1] >= 0x10 && message[1] < 0x18) {
    const int strip = message[1] - 0x10;
    if (Channel* c = onStrip(strip)) {
      // Bit 0x40 gives the direction and the low six bits the count: 0x43 turns 3 to the left,
      // from pan 2 to -1.
      const int detents = message[2] & 0x3F;
      c->pan = std::clamp(c->pan + (message[2] & 0x40 ? -detents : detents), -64, 63);
      showPan(strip);
    }
  } else if (kind == 0xE0 && message.size() == 3) {
    const int strip = status & 0x0F;
    if (strip < 8) {
      // Kept without an echo; the host shows the value when the fader is let go.
      if (Channel* c = onStrip(strip)) c->fader = message[1] | (message[2] << 7);
    }
  }
}

// Carries out one button. onButton comes first and can take the note for itself by returning true.
// The switch handles the global buttons; of what falls through, notes below 0x28 are strip buttons
// in blocks of eight, so the low three bits give the strip.
void SimDAW::act(std::uint8_t note) {
  // The strip-moving and V-Pot notes are spelled out, as a DAW knows them, rather than borrowed from the surface's
  // names: a wrong name there then moves the wrong way here.
  if (onButton && onButton(note)) return;
  auto toggle = [this](std::uint8_t n) { setLight(n, lights_[n] ? 0 : 0x7F); };
  switch (note) {
    case button::play:
      if (!playing_) startPlaying();
      return;
    case button::stop:
      if (playing_) {
        stopPlaying();
      } else {
        setPosition(1);  // stop while stopped: back to the start
      }
      return;
    case button::record:
      if (!recording_) {
        recording_ = true;
        setLight(button::record, 0x7F);
        if (!playing_) startPlaying();
      } else {
        recording_ = false;
        setLight(button::record, 0);
      }
      return;
    case button::rewind:
    case button::fastForward:
      // Marker is held here, so handle() has marked it as a modifier and its release does not also
      // reach the case below.
      if (down(button::marker)) jumpMarker(note == button::fastForward);
      return;
    case button::marker:
      if (down(button::shift) || markerMode_) toggleMarkerMode();
      return;
    case button::smpteBeats:
      showSmpte(!smpte_);
      return;
    case button::cycle:
    case button::click:
    case button::drop:
    case button::replace:
      toggle(note);
      return;
    case button::save:
      setLight(button::save, 0);
      return;
    case 0x2E:  // Bank Left
      bank(-8);
      return;
    case 0x2F:  // Bank Right
      bank(8);
      return;
    case 0x30:  // Channel Left
      setOffset(offset_ - 1);
      return;
    case 0x31:  // Channel Right
      setOffset(offset_ + 1);
      return;
    case button::readOff:
    case button::write:
    case button::trim:
    case button::touch:
    case button::latch:
      if (Channel* c = selectedChannel()) {
        if (note == button::readOff) {
          c->automation = c->automation == "read" ? "off" : "read";
        } else {
          c->automation = note == button::write   ? "write"
                          : note == button::trim  ? "trim"
                          : note == button::touch ? "touch"
                                                  : "latch";
        }
        showAutomation();
      }
      return;
    default:
      break;
  }
  const int strip = note & 7;
  Channel* c = note < 0x28 ? onStrip(strip) : nullptr;
  const bool clearAll = down(button::option);
  if (note < button::solo1) {
    if (!c) return toggle(note);
    if (down(button::shift)) {
      c->input = !c->input;
    } else {
      c->rec = !c->rec;
    }
  } else if (note < button::mute1) {
    if (!c && !clearAll) return toggle(note);
    if (clearAll) {
      // With Option, clears channels on other banks as well, then sends all eight lights off
      // whether or not they were lit.
      for (auto& each : channels_) each.solo = false;
      for (int i = 0; i < 8; ++i) setLight(static_cast<std::uint8_t>(button::solo1 + i), 0);
    } else {
      c->solo = !c->solo;
    }
  } else if (note < button::select1) {
    if (!c && !clearAll) return toggle(note);
    if (clearAll) {
      for (auto& each : channels_) each.mute = false;
      for (int i = 0; i < 8; ++i) setLight(static_cast<std::uint8_t>(button::mute1 + i), 0);
    } else {
      c->mute = !c->mute;
    }
  } else if (note < 0x20) {
    // select() wants an index into channels_, which differs from the strip number when channels
    // are hidden or the view is banked.
    if (c) return select(static_cast<int>(c - channels_.data()));
    for (int i = 0; i < 8; ++i) {
      const auto n = static_cast<std::uint8_t>(button::select1 + i);
      setLight(n, n == note ? 0x7F : 0);
    }
    return;
  } else if (note < 0x28) {  // V-Pot push 0x20..0x27
    if (c) {
      c->pan = 0;
      showPan(strip);
    }
    return;
  } else {
    return;
  }
  showStripLights();
}

// Moves to the next or previous bar line, never by a fraction of a bar. At 2.5 bars, forward goes
// to 3 and back to 2; exactly on 2, back goes to 1. The start is the lower limit.
void SimDAW::jog(bool forward) {
  const double bars = beats_ / beatsPerBar;
  const double line = std::floor(bars + kEpsilon);
  const bool onLine = bars - line < kEpsilon;
  double target;
  if (forward) {
    target = line + 1;
  } else {
    target = onLine ? line - 1 : line;
  }
  beats_ = std::max(0.0, target) * beatsPerBar;
  showPosition();
}

// Finds the nearest marker strictly beyond the position; the 1e-6 margin keeps a marker just
// reached from being found again. The search accepts any order, but wrapping uses the list's ends,
// so it needs markers sorted by bar.
void SimDAW::jumpMarker(bool forward) {
  const double here = beats_ / beatsPerBar + 1;
  std::optional<double> to;
  for (const auto& m : markers) {
    if (forward && m.bar > here + 1e-6 && (!to || m.bar < *to)) to = m.bar;
    if (!forward && m.bar < here - 1e-6 && (!to || m.bar > *to)) to = m.bar;
  }
  if (!to && markersWrap && !markers.empty()) to = forward ? markers.front().bar : markers.back().bar;
  if (to) setPositionBars(*to);
}

void SimDAW::startPlaying() {
  playing_ = true;
  setLight(button::play, 0x7F);
  transport_.cancel();
  transport_ = loop_.every(0.05, [this, alive = alive_] {
    if (!*alive || !playing_) return;
    // One step of 0.05 s: at tempo 120 that is 0.1 beat.
    beats_ += tempo / 60.0 * 0.05;
    showPosition();
  });
}

void SimDAW::stopPlaying() {
  playing_ = false;
  recording_ = false;
  transport_.cancel();
  setLight(button::play, 0);
  setLight(button::record, 0);
  showPosition();
}

void SimDAW::toggleMarkerMode() {
  markerMode_ = !markerMode_;
  setLight(button::marker, markerMode_ ? 0x7F : 0);
  showLCD();
}

void SimDAW::setPosition(int bar, int beat, int division, int tick) {
  // All four parts count from 1, with 4 divisions to a beat and 240 ticks to a division. With 4
  // beats to a bar, bar 2, beat 3, division 2, tick 1 is 4 + 2 + 0.25 = 6.25 beats.
  beats_ = std::max(0.0, (bar - 1) * double(beatsPerBar) + (beat - 1) + (division - 1) * 0.25 + (tick - 1) / 960.0);
  showPosition();
}

void SimDAW::setPositionBars(double bars) {
  beats_ = std::max(0.0, (bars - 1) * beatsPerBar);
  showPosition();
}

int SimDAW::bar() const { return static_cast<int>(std::floor(beats_ / beatsPerBar + kEpsilon)) + 1; }

void SimDAW::showTimeText(const std::string& tenChars) {
  timeText_ = tenChars;
  std::vector<std::uint8_t> bytes;
  // Controller numbers fall from left to right: the first character goes to 0x49, the tenth to
  // 0x40. Short text is filled with blanks.
  for (int i = 0; i < 10; ++i) {
    const char c = i < static_cast<int>(tenChars.size()) ? tenChars[i] : ' ';
    bytes.insert(bytes.end(), {0xB0, static_cast<std::uint8_t>(0x49 - i), segment(c)});
  }
  send(std::move(bytes));
}

void SimDAW::showPosition() {
  char text[64];
  if (smpte_) {
    const double seconds = beats_ * 60.0 / tempo;
    const int s = static_cast<int>(seconds);
    std::snprintf(text, sizeof text, "%3d%02d%02d%3d", (s / 3600) % 1000, (s / 60) % 60, s % 60,
                  static_cast<int>((seconds - s) * 25));
  } else {
    // Undoes setPosition(): 6.25 beats at 4 to a bar gives bar 2, beat 3, division 2, tick 1.
    // Without the added epsilon, a sum just short of a boundary would show the unit before.
    const double b = beats_ + kEpsilon;
    const int barIndex = static_cast<int>(std::floor(b / beatsPerBar));
    const double inBar = b - barIndex * double(beatsPerBar);
    const int beat = static_cast<int>(std::floor(inBar));
    const double quarters = (inBar - beat) * 4;
    const int division = static_cast<int>(std::floor(quarters));
    const int tick = static_cast<int>(std::floor((quarters - division) * 240));
    std::snprintf(text, sizeof text, "%3d%2d%2d%3d", (barIndex + 1) % 1000, beat + 1, division + 1, tick + 1);
  }
  std::string shown(text);
  shown.resize(10, ' ');
  timeText_.reset();
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < 10; ++i)
    bytes.insert(bytes.end(), {0xB0, static_cast<std::uint8_t>(0x49 - i), segment(shown[i])});
  send(std::move(bytes));
}

void SimDAW::showSmpte(bool on) {
  smpte_ = on;
  setLight(button::smpteLight, on ? 0x7F : 0);
  setLight(button::beatsLight, on ? 0 : 0x7F);
  showPosition();
}

void SimDAW::setLight(std::uint8_t note, std::uint8_t value) {
  lights_[note & 0x7F] = value;
  sendLight(note & 0x7F);
}

void SimDAW::sendLight(std::uint8_t note) { send({0x90, note, lights_[note]}); }

void SimDAW::setChannels(std::vector<std::string> names) {
  std::vector<Channel> list;
  for (auto& name : names) list.push_back(Channel{.name = std::move(name)});
  setMixer(std::move(list));
}

void SimDAW::setMixer(std::vector<Channel> channels) {
  channels_ = std::move(channels);
  visible_.clear();
  for (std::size_t i = 0; i < channels_.size(); ++i)
    if (!channels_[i].hidden) visible_.push_back(static_cast<int>(i));
  // A shorter mixer pulls the view back to its last full page; with eight visible channels or
  // fewer the offset becomes 0.
  offset_ = std::clamp(offset_, 0, std::max(0, static_cast<int>(visible_.size()) - 8));
  showStrips();
}

void SimDAW::setChannel(int index, Channel channel) {
  if (index < 0 || index >= static_cast<int>(channels_.size())) return;
  auto list = channels_;
  list[static_cast<std::size_t>(index)] = std::move(channel);
  setMixer(std::move(list));
}

void SimDAW::select(int index) {
  for (std::size_t i = 0; i < channels_.size(); ++i) channels_[i].selected = static_cast<int>(i) == index;
  showStripLights();
  showAutomation();
}

void SimDAW::setOffset(int offset) {
  const int last = std::max(0, static_cast<int>(visible_.size()) - 8);
  if (blankEnd && offset_ > last) {
    // Past the last full page (only Bank Right goes there): further right stays, left steps back.
    if (offset < offset_) moveTo(std::max(0, offset));
    return;
  }
  moveTo(std::clamp(offset, 0, last));
}

void SimDAW::moveTo(int offset) {
  if (offset == offset_) return;  // at the end: the host sends nothing
  offset_ = offset;
  // banking_ is up only for this repaint, which is how showLCD() tells a bank move from other
  // paints.
  banking_ = true;
  showStrips();
  banking_ = false;
}

// With 20 visible channels the last full page starts at 12. From 8, Bank Right goes to 12 by
// default, stays put with wholeBanks, and with blankEnd goes to 16, leaving four strips blank.
void SimDAW::bank(int by) {
  const int last = std::max(0, static_cast<int>(visible_.size()) - 8);
  const int target = offset_ + by;
  if (blankEnd && by > 0) {
    if (target < static_cast<int>(visible_.size())) moveTo(target);
    return;
  }
  if (blankEnd && by < 0) {
    // Back to the bank boundary before, as Ardour's Bank Left does.
    moveTo(offset_ > 0 ? (offset_ - 1) / 8 * 8 : 0);
    return;
  }
  if (wholeBanks && (target < 0 || target > last)) return;
  setOffset(target);
}

// A strip maps through visible_, so hidden channels take no strip. Null means a blank strip; the
// pointer is good only until setMixer() replaces channels_.
SimDAW::Channel* SimDAW::onStrip(int strip) {
  const int at = offset_ + strip;
  if (strip < 0 || strip > 7 || at >= static_cast<int>(visible_.size())) return nullptr;
  return &channels_[static_cast<std::size_t>(visible_[static_cast<std::size_t>(at)])];
}

SimDAW::Channel* SimDAW::selectedChannel() {
  for (auto& c : channels_)
    if (c.selected) return &c;
  return nullptr;
}

// Names over six characters lose their spaces, then lower-case vowels from the right until they
// fit, and are cut if still too long. The vowel pass spares the first character: "Lead Vocals"
// becomes "LeadVocals", then "LdVcls".
std::string SimDAW::stripLabel(const std::string& name) {
  if (name.size() <= kCellWidth) return name;
  std::string label;
  for (char c : name)
    if (c != ' ') label += c;
  for (std::size_t i = label.size(); label.size() > kCellWidth && i-- > 1;)
    if (isLowerVowel(label[i])) label.erase(i, 1);
  return label.substr(0, kCellWidth);
}

void SimDAW::showStrips() {
  showLCD();
  std::string lower(56, ' ');
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < 8; ++i) {
    const Channel* c = onStrip(i);
    if (c) lower.replace(7 * static_cast<std::size_t>(i), 7, panCell(c->pan));
    const int value = c ? c->fader : 0;
    bytes.insert(bytes.end(), {static_cast<std::uint8_t>(0xE0 + i), static_cast<std::uint8_t>(value & 0x7F),
                               static_cast<std::uint8_t>(value >> 7)});
    // The ring: one lit dot of eleven, the middle one at the centre.
    const int dot = c ? std::clamp(6 + (c->pan * 5 + (c->pan < 0 ? -32 : 32)) / 64, 1, 11) : 0;
    bytes.insert(bytes.end(), {0xB0, static_cast<std::uint8_t>(0x30 + i), static_cast<std::uint8_t>(dot)});
  }
  if (!channels_.empty()) writeLCD(56, lower);
  send(std::move(bytes));
  showStripLights();
  showAutomation();
}

void SimDAW::showStripLights() {
  // With no mixer, lights toggled by act() have no channel behind them and must keep their state.
  if (channels_.empty()) return;
  for (int i = 0; i < 8; ++i) {
    const Channel* c = onStrip(i);
    const auto strip = static_cast<std::uint8_t>(i);
    auto show = [&](std::uint8_t note, bool on) {
      if (lights_[note] != (on ? kOn : 0)) setLight(note, on ? kOn : 0);
    };
    show(button::recArm1 + strip, c && c->rec);
    show(button::solo1 + strip, c && c->solo);
    show(button::mute1 + strip, c && c->mute);
    show(button::select1 + strip, c && c->selected);
  }
}

void SimDAW::showPan(int strip) {
  const Channel* c = onStrip(strip);
  if (!c) return;
  writeLCD(56 + 7 * strip, panCell(c->pan));
  // Adding or subtracting 32 rounds to the nearest of the 11 dots: pan 0 gives 6, 63 gives 11, -64
  // gives 1.
  const int dot = std::clamp(6 + (c->pan * 5 + (c->pan < 0 ? -32 : 32)) / 64, 1, 11);
  send({0xB0, static_cast<std::uint8_t>(0x30 + strip), static_cast<std::uint8_t>(dot)});
}

// With nothing selected the mode counts as off, which matches none of the five names, so all five
// lights go dark.
void SimDAW::showAutomation() {
  const Channel* c = selectedChannel();
  const std::string mode = c ? c->automation : "off";
  auto show = [&](std::uint8_t note, const char* name) {
    const std::uint8_t value = mode == name ? kOn : 0;
    if (lights_[note] != value) setLight(note, value);
  };
  show(button::readOff, "read");
  show(button::write, "write");
  show(button::trim, "trim");
  show(button::touch, "touch");
  show(button::latch, "latch");
}

// Position 0 starts the upper line and 56 the lower, 56 characters each. lcd_ takes the text at
// once, while the message waits in send().
void SimDAW::writeLCD(int position, const std::string& text) {
  for (std::size_t i = 0; i < text.size() && position + i < lcd_.size(); ++i)
    lcd_[position + i] = static_cast<std::uint8_t>(text[i]);
  std::vector<std::uint8_t> bytes(std::begin(kHeader), std::end(kHeader));
  bytes.push_back(0x12);
  bytes.push_back(static_cast<std::uint8_t>(position));
  for (char c : text) bytes.push_back(static_cast<std::uint8_t>(c) & 0x7F);
  bytes.push_back(0xF7);
  send(std::move(bytes));
}

void SimDAW::showLCD() {
  std::string upper(56, ' ');
  auto put = [&](int cell, const std::string& name) {
    // Six characters and a gap, as a hardware LCD cell shows a name.
    for (int k = 0; k < 6 && k < static_cast<int>(name.size()); ++k) upper[7 * cell + k] = name[k];
  };
  if (markerMode_) {
    for (int i = 0; i < 5 && i < static_cast<int>(markers.size()); ++i) put(i, markers[i].name);
  } else {
    for (int i = 0; i < 8; ++i)
      if (const Channel* c = onStrip(i)) put(i, stripLabel(c->name));
    if (banking_ && latePaints != 0) {
      // A positive latePaints is used up one bank move at a time; a negative one never runs out.
      if (latePaints > 0) --latePaints;
      constexpr int kHalf = 28;
      writeLCD(kHalf, upper.substr(kHalf));
      // The left half follows after paintLate, with the names as they stood at this move; lcd_
      // keeps the old ones until then.
      loop_.after(paintLate, [this, alive = alive_, left = upper.substr(0, kHalf)] {
        if (*alive) writeLCD(0, left);
      });
      return;
    }
  }
  writeLCD(0, upper);
}

void SimDAW::meter(int strip, int level) {
  send({0xD0, static_cast<std::uint8_t>(((strip & 7) << 4) | (level & 0x0F))});
}

// Paints the whole state once the surface confirms: lights that are on, the position, then the
// strips. An empty mixer gets only the names line, so its faders are not moved.
void SimDAW::connect() {
  std::vector<std::uint8_t> bytes;
  for (int n = 0; n < 128; ++n)
    if (lights_[n]) bytes.insert(bytes.end(), {0x90, static_cast<std::uint8_t>(n), lights_[n]});
  if (!bytes.empty()) send(std::move(bytes));
  showPosition();
  if (channels_.empty()) {
    showLCD();
  } else {
    showStrips();
  }
}

void SimDAW::goOffline() { send({0xF0, 0x00, 0x00, 0x66, 0x14, 0x0F, 0xF7}); }

// The one way out to the surface: lcd_, lights_ and the mixer change at once, while the bytes
// arrive `latency` later on the loop.
void SimDAW::send(std::vector<std::uint8_t> bytes) {
  loop_.after(latency, [this, alive = alive_, bytes = std::move(bytes)] {
    if (*alive) memory_.inject(bytes);
  });
}

}  // namespace kestrova
