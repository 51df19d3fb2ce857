#include "surface/mcu.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <memory>

namespace kestrova {

namespace {

constexpr std::uint8_t kHeader[5] = {0xF0, 0x00, 0x00, 0x66, 0x14};

MCU* installed = nullptr;

// Message with the Mackie Control header, a command and a payload, closed by F7.
MCU::Bytes mackieSysex(std::uint8_t command, std::span<const std::uint8_t> payload) {
  MCU::Bytes m(std::begin(kHeader), std::end(kHeader));
  m.push_back(command);
  m.insert(m.end(), payload.begin(), payload.end());
  m.push_back(0xF7);
  return m;
}

}  // namespace

// ---- Surface ----

MCU::Surface::Surface() {
  lights.fill(0);
  digits.fill(0x20);
  settledDigits.fill(0x20);
  lcd.fill(0x20);
  meters.fill(0);
  meterTimes.fill(-std::numeric_limits<double>::infinity());
  faders.fill(0);
  rings.fill(0);
}

std::string MCU::Surface::time() const {
  std::string text(settledDigits.size(), ' ');
  for (std::size_t i = 0; i < settledDigits.size(); ++i) {
    const std::uint8_t c = settledDigits[settledDigits.size() - 1 - i] & 0x3F;
    text[i] = static_cast<char>(c < 0x20 ? c + 0x40 : c);
  }
  return text;
}

double MCU::Surface::meterLevel(int strip, double now) const {
  if (strip < 0 || strip >= static_cast<int>(meters.size())) return 0;
  const double level = meters[strip] - (now - meterTimes[strip]) * 12.0 / 1.8;
  return level > 0 ? level : 0;  // also catches NaN
}

bool MCU::Surface::sameIgnoringMeters(const Surface& o) const {
  return lights == o.lights && digits == o.digits && settledDigits == o.settledDigits && lcd == o.lcd &&
         faders == o.faders && rings == o.rings;
}

// ---- Parser ----

std::vector<MCU::Bytes> MCU::Parser::feed(std::span<const std::uint8_t> bytes) {
  std::vector<Bytes> out;
  feed(bytes, [&](std::span<const std::uint8_t> m) { out.emplace_back(m.begin(), m.end()); });
  return out;
}

// ---- RecentLog ----

const std::string& MCU::RecentLog::operator[](std::size_t i) const { return ring_[(first_ + i) % ring_.size()]; }

std::vector<std::string> MCU::RecentLog::list() const { return {begin(), end()}; }

void MCU::RecentLog::add(std::span<const std::uint8_t> message) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string* slot;
  if (count_ < ring_.size()) {
    slot = &ring_[(first_ + count_) % ring_.size()];
    ++count_;
  } else {
    slot = &ring_[first_];  // the oldest goes
    first_ = (first_ + 1) % ring_.size();
  }
  // Reuses the slot's storage: no allocation once the ring has seen long messages.
  slot->resize(message.empty() ? 0 : message.size() * 3 - 1);
  char* p = slot->data();
  for (std::size_t i = 0; i < message.size(); ++i) {
    if (i) *p++ = ' ';
    *p++ = kHex[message[i] >> 4];
    *p++ = kHex[message[i] & 0x0F];
  }
}

// ---- MCU ----

MCU::MCU(MainLoop& loop, MidiPort& port) : loop_(loop), port_(port) {}

MCU::~MCU() {
  if (started_) port_.stopReceiving();
}

MCU& MCU::shared() {
  assert(installed && "MCU::install must run first");
  return *installed;
}

void MCU::install(MCU* mcu) { installed = mcu; }

void MCU::start() {
  if (started_) return;
  started_ = true;
  // The receiver runs on the backend's thread: it only copies the bytes over to the loop.
  MainLoop* loop = &loop_;
  auto deliver = life_.guard([this](const Bytes& bytes) { receive(bytes); });
  port_.open("Kestrova", [loop, deliver](Bytes bytes) mutable {
    loop->post([deliver, bytes = std::move(bytes)]() mutable { deliver(bytes); });
  });
  if (!online) {
    if (!greeting) {
      greeting = true;
      greet();
    }
  } else {
    greeting = false;
  }
}

void MCU::reset() {
  surface = Surface();
  online = false;
  drawn = false;
  lastHeard.reset();
  if (onChange) onChange();
  if (!greeting) {
    greeting = true;
    greet();
  }
}

void MCU::greet() {
  if (online) {
    greeting = false;
    return;
  }
  sendHostQuery();
  loop_.after(kGreetInterval, life_.guard([this] { greet(); }));
}

void MCU::sendHostQuery() {
  std::uint8_t payload[11];
  std::copy(std::begin(kSerial), std::end(kSerial), payload);
  std::fill(payload + 7, payload + 11, 0);  // a challenge of four zero bytes
  send(mackieSysex(0x01, payload));
}

void MCU::receive(std::span<const std::uint8_t> bytes) {
  const Surface before = surface;
  const bool wasOnline = online;
  wentOffline_ = false;
  parser.feed(bytes, [this](std::span<const std::uint8_t> m) { handle(m); });
  lastHeard = loop_.now();
  if (surface.digits != surface.settledDigits) settleTime();
  if (wentOffline_) {
    // A go-offline command is the DAW talking too, but it must leave us offline (and
    // greeting), or the command would undo itself.
    if (wasOnline || !before.sameIgnoringMeters(surface)) changed();
    return;
  }
  if (online) {
    if (before.sameIgnoringMeters(surface)) return;
  } else {
    online = true;
    cameOnline();
  }
  changed();
}

void MCU::cameOnline() {
  // A host may take the handshake and then draw nothing: Ardour, joined while it is still setting up its surface,
  // sends its whole picture to a port that is not connected yet and afterwards only changes. Until it draws, it
  // is asked now and then to start over; nothing on the surface is pressed.
  ++onlineStamp_;
  restarts = 0;
  onlineAt = loop_.now();
  loop_.after(kQuietAfterOnline, life_.guard([this, generation = onlineStamp_] { checkQuiet(generation); }));
}

void MCU::checkQuiet(std::uint64_t generation) {
  if (generation != onlineStamp_ || !online || drawn || restarts >= kRestarts) return;
  ++restarts;
  // "Connection error", then the surface's greeting: a host takes the surface for new and draws all of it.
  send(mackieSysex(0x04, std::span<const std::uint8_t>()));
  sendHostQuery();
  const double wait = kQuietAfterOnline * static_cast<double>(1 << restarts);
  loop_.after(wait, life_.guard([this, generation] { checkQuiet(generation); }));
}

void MCU::changed() {
  if (onChange) onChange();
}

void MCU::handle(std::span<const std::uint8_t> m) {
  if (m.empty()) return;
  recent.add(m);
  const std::uint8_t kind = m[0] & 0xF0;
  switch (kind) {
    case 0x90:
      if (m.size() == 3) {
        surface.lights[m[1] & 0x7F] = m[2];
        noteHeard[m[1] & 0x7F] = ++heard;
        drawn = true;
      }
      break;
    case 0xB0:
      if (m.size() == 3) {
        if (m[1] >= 0x40 && m[1] <= 0x49) {
          surface.digits[m[1] - 0x40] = m[2];
          drawn = true;
        } else if (m[1] >= 0x30 && m[1] <= 0x37) {
          surface.rings[m[1] - 0x30] = m[2];
        }
      }
      break;
    case 0xD0:
      if (m.size() == 2) {
        const int strip = (m[1] >> 4) & 0x07;
        const int level = m[1] & 0x0F;
        if (level > 12) break;  // overload set/clear
        const double now = loop_.now();
        const double decayed = surface.meters[strip] - (now - surface.meterTimes[strip]) * 12.0 / 1.8;
        // The clock is in floating seconds: a reading equal to the fallen level must not be
        // refused for a rounding error in the elapsed time.
        if (decayed < 0 || level >= decayed - 1e-9 || std::isnan(decayed)) {
          surface.meters[strip] = level;
          surface.meterTimes[strip] = now;
        }
      }
      break;
    case 0xE0: {
      const int channel = m[0] & 0x0F;
      if (m.size() == 3 && channel <= 8 && touching != channel) surface.faders[channel] = m[1] + 128 * m[2];
      break;
    }
    case 0xF0:
      if (m[0] == 0xF0) sysex(m);
      break;
    default:
      break;
  }
}

void MCU::sysex(std::span<const std::uint8_t> m) {
  if (m.size() < 7 || !std::equal(kHeader + 1, kHeader + 5, m.begin() + 1)) return;
  const std::uint8_t command = m[5];
  // Payload: after the command, up to the closing byte.
  const std::span<const std::uint8_t> payload = m.subspan(6, m.size() - 7);
  switch (command) {
    case 0x12: {  // LCD
      if (payload.size() < 2) return;
      std::size_t p = payload[0];
      ++heard;
      for (std::size_t i = 1; i < payload.size() && p < surface.lcd.size(); ++i, ++p) {
        surface.lcd[p] = payload[i];
        lcdWritten[p] = heard;
      }
      drawn = true;
      return;
    }
    case 0x10: {  // time-code display, rightmost character first
      const std::size_t n = std::min(payload.size(), surface.digits.size());
      std::copy_n(payload.begin(), n, surface.digits.begin());
      drawn = true;
      return;
    }
    case 0x00:  // device query
      sendHostQuery();
      return;
    case 0x02:  // host connection reply, whatever it holds
      send(mackieSysex(0x03, kSerial));
      return;
    case 0x13:  // version request
      send(mackieSysex(0x14, kVersion));
      return;
    case 0x0F:  // go offline
      online = false;
      drawn = false;
      wentOffline_ = true;
      if (!greeting) {
        greeting = true;
        greet();
      }
      return;
    default:
      return;
  }
}

void MCU::settleTime() {
  // Each call restarts the 12 ms wait. A DAW writes the display in many small packets, so
  // rather than a timer per packet one timer runs and re-arms itself until the display has
  // rested: the same outcome as checking `timeStamp` in a timer per call.
  ++timeStamp;
  settleDue_ = loop_.now() + kSettleDelay;
  if (settleArmed_) return;
  settleArmed_ = true;
  loop_.after(kSettleDelay, life_.guard([this] { settleCheck(); }));
}

void MCU::settleCheck() {
  const double now = loop_.now();
  if (now < settleDue_) {
    loop_.after(settleDue_ - now, life_.guard([this] { settleCheck(); }));
    return;
  }
  settleArmed_ = false;
  if (surface.digits == surface.settledDigits) return;
  surface.settledDigits = surface.digits;
  changed();
}

// ---- Output ----

void MCU::send(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > kMaxPacketBytes || !port_.canSend()) return;
  port_.send(bytes);
}

void MCU::press(std::uint8_t note, const std::vector<std::uint8_t>& holding) {
  Bytes m;
  m.reserve(6 + 6 * holding.size());
  for (const std::uint8_t h : holding) m.insert(m.end(), {0x90, h, 0x7F});
  m.insert(m.end(), {0x90, note, 0x7F, 0x90, note, 0x00});
  for (auto it = holding.rbegin(); it != holding.rend(); ++it) m.insert(m.end(), {0x90, *it, 0x00});
  send(m);
}

void MCU::fader(int index, int value) {
  if (index < 0 || index > 8) return;
  value = std::clamp(value, 0, 16383);
  if (touching != index) {
    release();
    touching = index;
    const std::uint8_t touch[3] = {0x90, static_cast<std::uint8_t>(0x68 + index), 0x7F};
    send(touch);
  }
  const std::uint8_t position[3] = {static_cast<std::uint8_t>(0xE0 + index), static_cast<std::uint8_t>(value & 0x7F),
                                    static_cast<std::uint8_t>(value >> 7)};
  send(position);
  surface.faders[index] = value;
  const std::uint64_t t = ++touchStamp;
  loop_.after(kReleaseDelay, life_.guard([this, t] {
    if (touchStamp == t) release();
  }));
}

void MCU::release() {
  if (!touching) return;
  const std::uint8_t m[3] = {0x90, static_cast<std::uint8_t>(0x68 + *touching), 0x00};
  touching.reset();
  send(m);
}

void MCU::jogStep(bool forward) {
  const std::uint8_t m[3] = {0xB0, 0x3C, static_cast<std::uint8_t>(forward ? 0x01 : 0x41)};
  send(m);
}

void MCU::turnVpot(int strip, int detents) {
  if (strip < 0 || strip > 7) return;
  const std::uint8_t direction = detents < 0 ? 0x40 : 0x00;
  long long left = std::min<long long>(detents < 0 ? -static_cast<long long>(detents) : detents, kMaxVpotDetents);
  while (left > 0) {
    const auto k = static_cast<std::uint8_t>(std::min<long long>(left, 15));
    const std::uint8_t m[3] = {0xB0, static_cast<std::uint8_t>(0x10 + strip), static_cast<std::uint8_t>(direction | k)};
    send(m);
    left -= k;
  }
}

void MCU::sendRaw(std::span<const std::uint8_t> bytes) { send(bytes); }

}  // namespace kestrova
