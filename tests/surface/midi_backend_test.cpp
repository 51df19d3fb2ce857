// Backend choice and the splitting of packets into single messages for JACK and ALSA.

#include "platform/linux/midi_backend.h"
#include "platform/linux/rtmidi_port.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include <unistd.h>

namespace kestrova {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAreArray;

// An unknown name comes back as nullopt rather than as automatic, so a caller can tell a wrong
// choice from no choice.
TEST(MidiApiTest, ParsesNamesAndRefusesOthers) {
  EXPECT_EQ(parseMidiApi("jack"), MidiApi::jack);
  EXPECT_EQ(parseMidiApi("alsa"), MidiApi::alsa);
  EXPECT_EQ(parseMidiApi("none"), MidiApi::none);
  EXPECT_EQ(parseMidiApi(""), MidiApi::automatic);
  EXPECT_EQ(parseMidiApi("auto"), MidiApi::automatic);
  EXPECT_EQ(parseMidiApi("JACK2"), std::nullopt);
}

// With no backend the caller still gets a port object to call, never a null pointer. Its open()
// reports failure and canSend() stays false, and the reason travels in the notice, which has to
// fit on one line.
TEST(MidiApiTest, NoneGivesAnInertPortAndSaysSoOnce) {
  OpenedMidi m = openMidiPort(MidiApi::none);
  ASSERT_NE(m.port, nullptr);
  EXPECT_EQ(m.port->backendName(), "none");
  EXPECT_FALSE(m.port->open("Kestrova", [](MidiPort::Bytes) {}));
  EXPECT_FALSE(m.port->canSend());
  EXPECT_FALSE(m.notice.empty());
  EXPECT_EQ(m.notice.find('\n'), std::string::npos);
}

// The expected result depends on the machine, so the three branches below accept whichever backend
// is really there, tried in the order jack, alsa, none.
TEST(MidiApiTest, AutomaticPrefersJackThenAlsa) {
  // What this machine offers, asked of JACK's own tool and the device node rather than of the probes under test.
  const bool jack = std::system("jack_lsp >/dev/null 2>&1") == 0;
  // Both reading and writing must be allowed: a device node that exists but is closed to this user
  // counts as no ALSA.
  const bool alsa = ::access("/dev/snd/seq", R_OK | W_OK) == 0;
  // Without this variable a machine lacking JACK passes through one of the other branches. Setting
  // it turns a missing server into a failure, so the JACK branch cannot be skipped unnoticed.
  if (std::getenv("KESTROVA_REQUIRE_JACK")) {
    ASSERT_TRUE(jack) << "KESTROVA_REQUIRE_JACK is set but no JACK server runs";
  }
  EXPECT_EQ(jackServerRunning(), jack);
  EXPECT_EQ(alsaSequencerAvailable(), alsa);

  OpenedMidi m = openMidiPort(MidiApi::automatic);
  ASSERT_NE(m.port, nullptr);
  if (jack) {
    EXPECT_EQ(m.api, MidiApi::jack);
    EXPECT_EQ(m.port->backendName(), "jack");
    EXPECT_TRUE(m.notice.empty());
  } else if (alsa) {
    EXPECT_EQ(m.api, MidiApi::alsa);
    EXPECT_EQ(m.port->backendName(), "alsa");
    EXPECT_TRUE(m.notice.empty());
  } else {
    // Even with nothing to choose from, the port checked above is not null. Only the api value and
    // the notice tell the caller that there is no MIDI.
    EXPECT_EQ(m.api, MidiApi::none);
    EXPECT_NE(m.notice.find("No MIDI system"), std::string::npos);
  }
}

struct SplitCase {
  const char* name;
  Bytes packet;
  std::vector<Bytes> messages;
};
// Cases show by name in test listings.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class SplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTest, OneMessagePerEvent) {
  std::vector<Bytes> out;
  // The callback gets a view of the message, so its bytes are copied into a vector of their own
  // before the call returns.
  RtMidiPort::splitMessages(GetParam().packet,
                            [&](std::span<const std::uint8_t> m) { out.emplace_back(m.begin(), m.end()); });
  EXPECT_THAT(out, ElementsAreArray(GetParam().messages));
}

// Incomplete input is passed on here, not dropped as MCU::Parser does. Running status is written
// out: B0 40 31 41 32 gives B0 40 31 and then B0 41 32. A real-time byte inside a message leaves
// first, so 90 F8 10 7F gives F8 and then 90 10 7F.
INSTANTIATE_TEST_SUITE_P(
    Packets, SplitTest,
    ::testing::Values(
        SplitCase{"Press", {0x90, 0x46, 0x7F, 0x90, 0x51, 0x7F}, {{0x90, 0x46, 0x7F}, {0x90, 0x51, 0x7F}}},
        SplitCase{"RunningStatusWrittenOut", {0xB0, 0x40, 0x31, 0x41, 0x32}, {{0xB0, 0x40, 0x31}, {0xB0, 0x41, 0x32}}},
        SplitCase{"Sysex", {0xF0, 0x00, 0x66, 0xF7, 0xD0, 0x1C}, {{0xF0, 0x00, 0x66, 0xF7}, {0xD0, 0x1C}}},
        SplitCase{"RealTimeInsideAMessage", {0x90, 0xF8, 0x10, 0x7F}, {{0xF8}, {0x90, 0x10, 0x7F}}},
        SplitCase{"UnfinishedSysexAsItIs", {0xF0, 0x01, 0x02}, {{0xF0, 0x01, 0x02}}},
        SplitCase{"StrayDataAsItIs", {0x10, 0x20, 0x90, 0x10, 0x7F}, {{0x10, 0x20}, {0x90, 0x10, 0x7F}}},
        SplitCase{"TruncatedMessage", {0x90, 0x10}, {{0x90, 0x10}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrova
