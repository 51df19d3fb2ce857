#pragma once
// Mackie Control note numbers of the buttons we press and the lights we read back. A light carries the note
// number of its button.

#include <cstdint>

namespace kestrova::button {

constexpr std::uint8_t recArm1 = 0x00;  // Rec/Arm lights 0x00..0x07, strips 1..8
constexpr std::uint8_t solo1 = 0x08;    // Solo lights 0x08..0x0F, strips 1..8
constexpr std::uint8_t mute1 = 0x10;    // Mute 0x10..0x17
// A Mute light at full value is the track's own mute; a dimmer one means "muted by another track's solo".
constexpr std::uint8_t litMute = 0x7F;
constexpr std::uint8_t select1 = 0x18;  // Select 0x18..0x1F
constexpr std::uint8_t vpotPush1 = 0x20;
constexpr std::uint8_t bankLeft = 0x2E;
constexpr std::uint8_t bankRight = 0x2F;
constexpr std::uint8_t channelLeft = 0x30;
constexpr std::uint8_t channelRight = 0x31;
constexpr std::uint8_t smpteBeats = 0x35;
constexpr std::uint8_t shift = 0x46;
constexpr std::uint8_t option = 0x47;
constexpr std::uint8_t readOff = 0x4A;
constexpr std::uint8_t write = 0x4B;
constexpr std::uint8_t trim = 0x4C;
constexpr std::uint8_t touch = 0x4D;
constexpr std::uint8_t latch = 0x4E;
constexpr std::uint8_t save = 0x50;
constexpr std::uint8_t undo = 0x51;
constexpr std::uint8_t cancel = 0x52;
constexpr std::uint8_t enter = 0x53;
constexpr std::uint8_t marker = 0x54;
constexpr std::uint8_t cycle = 0x56;
constexpr std::uint8_t drop = 0x57;
constexpr std::uint8_t replace = 0x58;
constexpr std::uint8_t click = 0x59;
constexpr std::uint8_t rewind = 0x5B;
constexpr std::uint8_t fastForward = 0x5C;
constexpr std::uint8_t stop = 0x5D;
constexpr std::uint8_t play = 0x5E;
constexpr std::uint8_t record = 0x5F;
constexpr std::uint8_t faderTouch1 = 0x68;  // 0x68..0x70, strips 1..8 and master
constexpr std::uint8_t smpteLight = 0x71;
constexpr std::uint8_t beatsLight = 0x72;

}  // namespace kestrova::button
