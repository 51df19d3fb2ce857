// The incremental byte parser.

#include "surface/mcu.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestrova {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAreArray;

struct ParseCase {
  const char* name;
  std::vector<Bytes> chunks;  // fed one after another
  std::vector<Bytes> messages;
};
// Cases show by name in test listings.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParserTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParserTest, EmitsCompleteMessages) {
  // A single parser takes all chunks of a case, so a message begun in one chunk can end in a later
  // one.
  MCU::Parser parser;
  std::vector<Bytes> out;
  for (const Bytes& chunk : GetParam().chunks) {
    for (Bytes& m : parser.feed(chunk)) out.push_back(std::move(m));
  }
  EXPECT_THAT(out, ElementsAreArray(GetParam().messages));
}

// Every case is also fed one byte at a time (below): the parser must not care where packets split.
TEST_P(ParserTest, SameResultByteByByte) {
  MCU::Parser parser;
  std::vector<Bytes> out;
  for (const Bytes& chunk : GetParam().chunks) {
    for (std::uint8_t b : chunk) {
      // Feeding single bytes makes every boundary a split, inside messages and SysEx alike, and
      // the expected messages stay the same.
      for (Bytes& m : parser.feed(Bytes{b})) out.push_back(std::move(m));
    }
  }
  EXPECT_THAT(out, ElementsAreArray(GetParam().messages));
}

// A status byte drops whatever is unfinished, and a real-time byte vanishes without disturbing the
// message around it. F7 closes a SysEx only while one is open; otherwise it is a status like the
// others: in F0 01 90 F7 10 20, the 90 abandons the SysEx, F7 replaces 90, and F7 10 20 comes out.
INSTANTIATE_TEST_SUITE_P(
    Streams, ParserTest,
    ::testing::Values(
        ParseCase{"RunningStatus", {{0xB0, 0x40, 0x31, 0x41, 0x32}}, {{0xB0, 0x40, 0x31}, {0xB0, 0x41, 0x32}}},
        ParseCase{"RealTimeInsideMessage", {{0xB0, 0x40, 0xF8, 0x31}}, {{0xB0, 0x40, 0x31}}},
        ParseCase{"RealTimeInsideSysex", {{0xF0, 0x00, 0xFE, 0x01, 0xFF, 0xF7}}, {{0xF0, 0x00, 0x01, 0xF7}}},
        ParseCase{"SysexAbandonedByStatus",
                  {{0xF0, 0x00, 0x00, 0x66, 0x14, 0x12, 0x00, 0x41, 0x90, 0x42, 0xF7}},
                  {}},  // F7 then becomes the running status and waits for two data bytes
        ParseCase{"EndOfExclusiveAsRunningStatus", {{0xF0, 0x01, 0x90, 0xF7, 0x10, 0x20}}, {{0xF7, 0x10, 0x20}}},
        ParseCase{"DataWithoutStatusDropped", {{0x10, 0x20, 0x30, 0x90, 0x5E, 0x7F}}, {{0x90, 0x5E, 0x7F}}},
        ParseCase{"OneDataByteKinds", {{0xD0, 0x1C, 0x2C, 0xC5, 0x01}}, {{0xD0, 0x1C}, {0xD0, 0x2C}, {0xC5, 0x01}}},
        ParseCase{"RunningStatusSurvivesSysex",
                  {{0x90, 0x10, 0x7F, 0xF0, 0x01, 0xF7, 0x11, 0x7F}},
                  {{0x90, 0x10, 0x7F}, {0xF0, 0x01, 0xF7}, {0x90, 0x11, 0x7F}}},
        ParseCase{"NewStatusDropsPartialMessage", {{0x90, 0x10, 0xB0, 0x40, 0x31}}, {{0xB0, 0x40, 0x31}}},
        ParseCase{"SysexRestartedByF0", {{0xF0, 0x01, 0x02, 0xF0, 0x03, 0xF7}}, {{0xF0, 0x03, 0xF7}}},
        ParseCase{"SplitAcrossPackets",
                  {{0xF0, 0x00, 0x00}, {0x66, 0x14}, {0x13, 0xF7, 0xE8}, {0x7F}, {0x7F}},
                  {{0xF0, 0x00, 0x00, 0x66, 0x14, 0x13, 0xF7}, {0xE8, 0x7F, 0x7F}}},
        ParseCase{"EmptySysex", {{0xF0, 0xF7}}, {{0xF0, 0xF7}}},
        ParseCase{"SystemCommonTakesTwoDataBytes", {{0xF1, 0x01, 0x02}}, {{0xF1, 0x01, 0x02}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The first feed leaves a note with one data byte waiting. The second completes it with 7F and
// then opens a SysEx, which is gathered in a buffer of its own and leaves the running status at
// 90.
TEST(ParserStateTest, KeepsRunningStatusAndOpenSysexBetweenFeeds) {
  MCU::Parser parser;
  parser.feed(Bytes{0x90, 0x10});
  EXPECT_EQ(parser.status, 0x90);
  EXPECT_EQ(parser.data, Bytes{0x10});
  parser.feed(Bytes{0x7F, 0xF0, 0x05});
  EXPECT_TRUE(parser.sysexOpen);
  EXPECT_EQ(parser.sysex, (Bytes{0xF0, 0x05}));
  EXPECT_EQ(parser.status, 0x90);
}

// A SysEx message without its end byte stops growing at 64 KiB and is dropped; the stream carries on after it.
TEST(ParserStateTest, SysexLongerThan64KiBIsDropped) {
  // The sizes sit on both sides of the limit, which counts F0: 65535 data bytes make exactly 65536
  // and are kept, 65536 make one too many. The third, 1 MiB, shows that growth really stops.
  for (const std::size_t dataBytes : {std::size_t{65535}, std::size_t{65536}, std::size_t{1} << 20}) {
    MCU::Parser parser;
    std::vector<Bytes> out;
    const auto feed = [&](const Bytes& bytes) {
      for (Bytes& m : parser.feed(bytes)) out.push_back(std::move(m));
    };
    // The complete note sets the running status before the SysEx opens; the last two bytes fed
    // below rely on it.
    feed(Bytes{0x90, 0x10, 0x7F, 0xF0});
    // The last chunk is cut to what remains: 65535 bytes are fifteen chunks of 4096 and one of
    // 4095.
    for (std::size_t fed = 0; fed < dataBytes; fed += 4096)
      feed(Bytes(std::min<std::size_t>(4096, dataBytes - fed), 0x41));
    // Capacity is checked, not size, because memory held is what must stay bounded. The extra 4096
    // leaves room for one chunk.
    EXPECT_LE(parser.sysex.capacity(), 65536u + 4096u) << dataBytes;
    // F7 must still end the overlong SysEx. Taken as a new status, it would swallow 11 7F as its
    // data, and the last note would be missing.
    feed(Bytes{0xF7, 0x11, 0x7F});
    const bool kept = dataBytes + 1 <= 65536;  // F0 and the data, before the end byte
    // Both notes come out either way; the SysEx between them makes the third message.
    ASSERT_EQ(out.size(), kept ? 3u : 2u) << dataBytes;
    EXPECT_EQ(out.front(), (Bytes{0x90, 0x10, 0x7F}));
    if (kept) {
      // The two extra bytes are F0 and F7.
      EXPECT_EQ(out[1].size(), dataBytes + 2);
    }
    EXPECT_EQ(out.back(), (Bytes{0x90, 0x11, 0x7F})) << "running status goes on after the dropped message";
  }
}

}  // namespace
}  // namespace kestrova
