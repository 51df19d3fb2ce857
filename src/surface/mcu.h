#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/main_loop.h"
#include "platform/midi_port.h"

namespace kestrova {

// The emulated Mackie Control surface: the two virtual endpoints and the handshake, the
// incremental parser and the mirrored surface, and the messages we send to the DAW.
// Everything here runs on the main loop's thread; only the port's receiver runs elsewhere.
class MCU {
 public:
  using Bytes = std::vector<std::uint8_t>;

  static constexpr std::uint8_t kSerial[7] = {'K', 'S', 'T', 'R', 'V', 'A', '1'};
  static constexpr std::uint8_t kVersion[5] = {'V', '1', '.', '0', '0'};
  static constexpr double kGreetInterval = 2.0;  // seconds between host connection queries
  // A host that has drawn nothing (LCD, time display, lights) this long after coming online is asked to start
  // over, at most kRestarts times, each wait twice the one before.
  static constexpr double kQuietAfterOnline = 3.0;
  static constexpr int kRestarts = 3;
  static constexpr double kSettleDelay = 0.012;  // the time display must rest this long
  static constexpr double kReleaseDelay = 0.7;   // a moved fader is let go this long after
  static constexpr std::size_t kRecentLimit = 60;
  // A v-pot turn larger than this is cut to it: the widest pan range takes far fewer, and an
  // absurd request must not flood the DAW.
  static constexpr int kMaxVpotDetents = 15 * 64;
  // Outgoing messages are built as a packet list in a 1024-byte buffer; its header (packet
  // count, time stamp, length) takes 14 of those bytes.
  static constexpr std::size_t kPacketBuffer = 1024;
  static constexpr std::size_t kMaxPacketBytes = kPacketBuffer - 14;

  // The mirrored state of the surface, as the DAW last drove it.
  struct Surface {
    std::array<std::uint8_t, 128> lights;        // velocity of the last Note On, per note
    std::array<std::uint8_t, 10> digits;         // time display as received, [0] = rightmost
    std::array<std::uint8_t, 10> settledDigits;  // digits once they rested kSettleDelay
    std::array<std::uint8_t, 112> lcd;           // two lines of 56 characters
    std::array<int, 8> meters;                   // last accepted level 0..12, per strip
    std::array<double, 8> meterTimes;            // MainLoop::now() of acceptance; -inf initially
    std::array<int, 9> faders;                   // 0..16383; [8] is the master fader
    std::array<std::uint8_t, 8> rings;           // raw v-pot ring values

    Surface();

    // The time display as it reads (10 characters, leftmost first), from settledDigits.
    std::string time() const;
    // Level of meter `strip` as shown at `now`: falls 12 levels per 1.8 s, never below 0.
    double meterLevel(int strip, double now) const;
    // Equal in everything but the meters.
    bool sameIgnoringMeters(const Surface& other) const;
    bool operator==(const Surface&) const = default;
  };

  // Turns a byte stream into complete messages: running status, real-time bytes ignored
  // anywhere, SysEx abandoned by any status byte but 0xF7.
  struct Parser {
    std::uint8_t status = 0;    // running status; 0 = none yet
    Bytes data;                 // data bytes of the message in progress
    bool sysexOpen = false;     // `sysex` holds an unfinished SysEx message
    Bytes sysex;                // starts with 0xF0 while open
    bool sysexTooLong = false;  // the open message passed kMaxSysex: its bytes are skipped, and it is dropped
    // No message of the protocol comes near this; a longer one is a device or a peer gone wrong.
    static constexpr std::size_t kMaxSysex = 64 * 1024;

    // Calls `emit(std::span<const std::uint8_t>)` for each complete message, in order.
    // The span is valid only during the call.
    template <class Emit>
    void feed(std::span<const std::uint8_t> bytes, Emit&& emit);
    std::vector<Bytes> feed(std::span<const std::uint8_t> bytes);
  };

  // The last kRecentLimit incoming messages as "%02X" bytes joined by spaces, oldest first.
  class RecentLog {
   public:
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    const std::string& operator[](std::size_t i) const;  // 0 = oldest
    const std::string& back() const { return (*this)[count_ - 1]; }
    std::vector<std::string> list() const;
    void add(std::span<const std::uint8_t> message);

    class const_iterator {
     public:
      using value_type = std::string;
      using difference_type = std::ptrdiff_t;
      const_iterator() = default;
      const_iterator(const RecentLog* log, std::size_t i) : log_(log), i_(i) {}
      const std::string& operator*() const { return (*log_)[i_]; }
      const std::string* operator->() const { return &(*log_)[i_]; }
      const_iterator& operator++() {
        ++i_;
        return *this;
      }
      const_iterator operator++(int) {
        auto t = *this;
        ++i_;
        return t;
      }
      bool operator==(const const_iterator&) const = default;

     private:
      const RecentLog* log_ = nullptr;
      std::size_t i_ = 0;
    };
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, count_}; }

   private:
    std::array<std::string, kRecentLimit> ring_;
    std::size_t first_ = 0;
    std::size_t count_ = 0;
  };

  MCU(MainLoop& loop, MidiPort& port);
  ~MCU();
  MCU(const MCU&) = delete;
  MCU& operator=(const MCU&) = delete;

  // The program's instance, installed by the program's assembly, which chooses the MIDI system.
  static MCU& shared();
  static void install(MCU* mcu);

  // Creates the endpoints once and starts the greeting loop unless online.
  void start();
  bool started() const { return started_; }
  // Back to the initial surface, offline, and greeting again.
  void reset();
  // Incoming bytes (whole packets, in order). Loop thread only.
  void receive(std::span<const std::uint8_t> bytes);
  // The time display as text (see Surface::time).
  std::string time() const { return surface.time(); }

  // Output. None of these checks `online`.
  // Presses and releases `note` with the modifiers held around it, as one packet.
  void press(std::uint8_t note, const std::vector<std::uint8_t>& holding = {});
  // Moves fader `index` (0..7 strips, 8 master) to `value` (clamped), touching it first;
  // the fader is released kReleaseDelay after the last move.
  void fader(int index, int value);
  // One jog detent.
  void jogStep(bool forward);
  // Turns the v-pot of strip `strip` (0..7) by `detents` (negative: anticlockwise), at most
  // 15 detents per message, each message its own packet (at most kMaxVpotDetents in all).
  void turnVpot(int strip, int detents);
  // Caller's bytes, unchanged, as one packet; an empty list sends nothing.
  void sendRaw(std::span<const std::uint8_t> bytes);
  // The send primitive: one packet now; skipped when empty, too long or with no output.
  void send(std::span<const std::uint8_t> bytes);

  MidiPort& port() { return port_; }

  Surface surface;
  bool online = false;
  std::optional<double> lastHeard;  // MainLoop::now() of the last input of any kind
  std::function<void()> onChange;   // the surface changed (not for meters alone)
  Parser parser;
  bool greeting = false;           // the greeting loop is running
  bool drawn = false;              // the host has drawn on the surface since it came online
  std::optional<double> onlineAt;  // MainLoop::now() of coming online
  int restarts = 0;                // times a quiet host was asked to start over since it came online
  std::optional<int> touching;     // fader we hold touched
  std::uint64_t touchStamp = 0;    // generation of fader moves
  std::uint64_t timeStamp = 0;     // generation of the settle timer
  // What the host wrote and when, in generations of its messages, so that a press's answer can be told from no
  // answer: the last Note On per note, and the last write per LCD cell.
  std::uint64_t heard = 0;
  std::array<std::uint64_t, 128> noteHeard{};
  std::array<std::uint64_t, 112> lcdWritten{};
  RecentLog recent;

 private:
  void handle(std::span<const std::uint8_t> message);
  void sysex(std::span<const std::uint8_t> message);
  void settleTime();
  void settleCheck();
  void greet();
  void release();
  void sendHostQuery();
  void changed();
  void cameOnline();
  void checkQuiet(std::uint64_t generation);

  MainLoop& loop_;
  MidiPort& port_;
  bool started_ = false;
  bool wentOffline_ = false;       // a go-offline command came in the packet list being received
  bool settleArmed_ = false;       // the settle timer is pending
  std::uint64_t onlineStamp_ = 0;  // generation of the online period the quiet check belongs to
  double settleDue_ = 0;           // when the time display will have rested long enough
  Lifetime life_;                  // last: delayed tasks do nothing once we are gone
};

template <class Emit>
void MCU::Parser::feed(std::span<const std::uint8_t> bytes, Emit&& emit) {
  for (const std::uint8_t b : bytes) {
    if (b >= 0xF8) continue;  // real-time: ignored wherever it falls
    if (b == 0xF0) {
      sysexOpen = true;
      sysexTooLong = false;
      sysex.clear();
      sysex.push_back(b);
      continue;
    }
    if (sysexOpen) {
      if (b == 0xF7) {
        sysexOpen = false;
        if (!sysexTooLong) {
          sysex.push_back(b);
          emit(std::span<const std::uint8_t>(sysex));
        }
      } else if (b & 0x80) {
        sysexOpen = false;  // interrupted: dropped
        status = b;
        data.clear();
      } else if (sysex.size() < kMaxSysex && !sysexTooLong) {
        sysex.push_back(b);
      } else if (!sysexTooLong) {
        sysexTooLong = true;
        Bytes().swap(sysex);
      }
      continue;
    }
    if (b & 0x80) {
      status = b;
      data.clear();
      continue;
    }
    if (status == 0) continue;
    data.push_back(b);
    const std::size_t need = ((status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0) ? 1 : 2;
    if (data.size() >= need) {
      std::array<std::uint8_t, 3> m{status, data[0], need > 1 ? data[1] : std::uint8_t{0}};
      data.clear();
      emit(std::span<const std::uint8_t>(m.data(), need + 1));
    }
  }
}

}  // namespace kestrova
