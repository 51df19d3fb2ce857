// The dominant-colour measurement over small synthetic buffers, and turning a captured image into pixels.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "reader/track_colors.h"

namespace kestrova {
namespace {

using Pixels = TrackColors::Pixels;
using Rect = LogicAX::Rect;

struct Colour {
  std::uint8_t r, g, b;
};
using Painter = std::function<Colour(int x, int y)>;

// Calls colourAt once per pixel and packs the rows without padding, four bytes a pixel with full
// alpha, so a test can state its picture as a rule on x and y.
Pixels paint(int width, int height, const Painter& colourAt) {
  Pixels p;
  p.width = width;
  p.height = height;
  p.bytes.resize(4 * static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const Colour c = colourAt(x, y);
      auto* px = &p.bytes[4 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + x)];
      px[0] = c.r;
      px[1] = c.g;
      px[2] = c.b;
      px[3] = 255;
    }
  }
  return p;
}

Painter flat(Colour c) {
  return [c](int, int) { return c; };
}

// As the six hex digits the tests expect, kRed is FF0000, kBlue 143CC8 and kGreen 00C800. Grey,
// black and white serve as pixels that must not vote.
constexpr Colour kRed{255, 0, 0}, kGrey{128, 128, 128}, kBlue{20, 60, 200}, kBlack{0, 0, 0}, kGreen{0, 200, 0},
    kWhite{255, 255, 255};

// One picture, the rectangle measured in it and the answers allowed. An empty optional in accepted
// means that no colour may be found; two entries allow for a tie, whose winner is left open.
struct DominantCase {
  const char* name;
  int width, height;
  Painter colourAt;
  Rect in;
  std::set<std::optional<std::string>> accepted;  // any one of these is right
};

TEST(Dominant, FollowsTheCountingRules) {
  const std::optional<std::string> none;
  // The sizes sit close to the limits. A 100 x 100 square has 10,000 points and is read at even
  // columns and rows only, while 79 x 80 has 6,320 and is read in full. Saturation is the gap
  // between the highest and lowest channel over the highest: (100 - 65) / 100 is 35% and votes,
  // (100 - 66) / 100 is 34% and does not. For dropped fractions, a left edge of 0.9 becomes 0 and
  // a right edge of 1.9 becomes 1, which leaves column 0 alone.
  const std::vector<DominantCase> cases = {
      {"flat red, read at every second pixel", 100, 100, flat(kRed), {0, 0, 100, 100}, {"FF0000"}},
      {"90% grey, 10% blue: greys do not vote",
       100,
       100,
       [](int, int y) { return y < 90 ? kGrey : kBlue; },
       {0, 0, 100, 100},
       {"143CC8"}},
      {"a white label on a green body",
       60,
       20,
       [](int x, int y) { return (y >= 3 && y < 10 && x % 3 != 0 && x < 40) ? kWhite : kGreen; },
       {0, 0, 60, 20},
       {"00C800"}},
      {"a smaller red label on a blue body: the body wins",
       60,
       20,
       [](int x, int y) { return (y < 8 && x < 30) ? kRed : kBlue; },
       {0, 0, 60, 20},
       {"143CC8"}},
      {"97% black, 3% green: too few votes for 6%",
       100,
       100,
       [](int x, int y) { return y < 6 && x < 50 ? kGreen : kBlack; },
       {0, 0, 100, 100},
       {none}},
      {"only 5 voting pixels, though 20% of the square",
       5,
       5,
       [](int, int y) { return y == 0 ? kRed : kBlack; },
       {0, 0, 5, 5},
       {none}},
      {"6 voting pixels in a small square are enough",
       10,
       10,
       [](int x, int y) { return y == 0 && x < 6 ? kRed : kBlack; },
       {0, 0, 10, 10},
       {"FF0000"}},
      {"dark: the brightest channel below 70 does not vote", 10, 10, flat({69, 0, 0}), {0, 0, 10, 10}, {none}},
      {"just bright enough at 70", 10, 10, flat({70, 0, 0}), {0, 0, 10, 10}, {"460000"}},
      {"near-white is grey", 10, 10, flat({250, 245, 235}), {0, 0, 10, 10}, {none}},
      {"saturation of exactly 35% votes", 10, 10, flat({100, 65, 65}), {0, 0, 10, 10}, {"644141"}},
      {"saturation just under 35% does not", 10, 10, flat({100, 66, 66}), {0, 0, 10, 10}, {none}},
      {"one bucket averages its pixels",
       10,
       10,
       [](int x, int) {
         // Half the columns are 240 and half 255; their mean of 247.5 is cut to 247, which is F7.
         return x % 2 ? Colour{240, 0, 0} : kRed;
       },
       {0, 0, 10, 10},
       {"F70000"}},
      {"colours in neighbouring buckets compete",
       10,
       10,
       [](int x, int) {
         // Six columns of 239 stand against four of 240, so the larger group gives EF.
         return x < 6 ? Colour{239, 0, 0} : Colour{240, 0, 0};
       },
       {0, 0, 10, 10},
       {"EF0000"}},
      {"a tie between two colours gives either",
       10,
       10,
       [](int x, int) { return x < 5 ? kRed : kBlue; },
       {0, 0, 10, 10},
       {"FF0000", "143CC8"}},
      {"the step skips odd columns and rows of a large rectangle",
       100,
       100,
       [](int x, int y) { return x % 2 || y % 2 ? kBlue : kRed; },
       {0, 0, 100, 100},
       {"FF0000"}},
      {"under 6,400 points every pixel is read",
       79,
       80,
       [](int x, int y) { return (x % 2 || y % 2) ? kBlue : kRed; },
       {0, 0, 79, 80},
       {"143CC8"}},
      {"partly outside the image: the inside counts",
       40,
       40,
       [](int x, int y) { return x < 20 && y < 20 ? kGreen : kBlack; },
       {-50, -50, 70, 70},
       {"00C800"}},
      {"reaching past the right and bottom edges",
       40,
       40,
       [](int x, int y) { return x >= 30 && y >= 30 ? kGreen : kBlack; },
       {30, 30, 500, 500},
       {"00C800"}},
      {"wholly outside", 40, 40, flat(kRed), {40, 0, 10, 10}, {none}},
      {"fractions are dropped from the edges",
       10,
       10,
       [](int x, int) { return x == 0 ? kRed : kBlue; },
       {0.9, 0, 1.0, 10.7},
       {"FF0000"}},
      {"empty rectangle", 10, 10, flat(kRed), {3, 3, 0.5, 5}, {none}},
      {"not a number", 10, 10, flat(kRed), {std::nan(""), 0, 5, 5}, {none}},
      {"infinite edges", 10, 10, flat(kRed), {-HUGE_VAL, -HUGE_VAL, HUGE_VAL, HUGE_VAL}, {none}},
  };
  for (const auto& c : cases) {
    const Pixels p = paint(c.width, c.height, c.colourAt);
    const auto found = p.dominant(c.in);
    // The lookup compares whole optionals, so finding nothing passes only where the case lists an
    // empty one.
    EXPECT_TRUE(c.accepted.count(found)) << c.name << ": got " << found.value_or("nothing");
  }
}

TEST(Dominant, ReadsTheRightPixelsOfAWideImage) {
  // Rows are width pixels apart: a square in the middle of a wide image must not read its neighbours' rows.
  const Pixels p = paint(300, 50, [](int x, int y) { return x >= 100 && x < 120 && y >= 20 && y < 40 ? kRed : kBlue; });
  EXPECT_EQ(p.dominant({100, 20, 20, 20}), "FF0000");
  // The red square is 400 of 15,000 pixels, so blue wins over the whole image.
  EXPECT_EQ(p.dominant({0, 0, 100, 50}), "143CC8");
}

// Each half holds 200 pixels. Red counts left over from the first call would turn the second into
// a tie, and the third call checks the same in the other direction.
TEST(Dominant, RepeatedMeasuresDoNotCarryCountsOver) {
  const Pixels p = paint(40, 10, [](int x, int) { return x < 20 ? kRed : kBlue; });
  EXPECT_EQ(p.dominant({0, 0, 20, 10}), "FF0000");
  EXPECT_EQ(p.dominant({20, 0, 20, 10}), "143CC8");
  EXPECT_EQ(p.dominant({0, 0, 20, 10}), "FF0000");
}

// The stride and the buffer size are given separately from the width and height, so that a test
// can build an image whose numbers contradict each other.
WindowCapture::Image image(int width, int height, std::size_t bytesPerRow, std::size_t size) {
  WindowCapture::Image i;
  i.width = width;
  i.height = height;
  i.bytesPerRow = bytesPerRow;
  i.bytes.assign(size, 0);
  return i;
}

TEST(PixelsFromImage, RepacksPaddedRowsAndRefusesShortOrEmptyImages) {
  // Padded rows: 3 x 2 pixels, 16 bytes per row; the second row's first pixel is red.
  auto padded = image(3, 2, 16, 32);
  // Byte 16 starts the second row because of the 4 bytes of padding after the first row's 12; byte
  // 19 is the same pixel's alpha.
  padded.bytes[16] = 255;
  padded.bytes[19] = 255;
  const auto p = Pixels::from(padded);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->bytes.size(), 24u);
  // Without the padding the second row starts at byte 12, so the red value must have moved there
  // from byte 16.
  EXPECT_EQ(p->bytes[4 * 3], 255);
  // The last row needs only its pixels, not the whole stride.
  EXPECT_TRUE(Pixels::from(image(3, 2, 16, 28)));

  struct Bad {
    const char* name;
    WindowCapture::Image image;
  };
  // Each entry breaks one condition. In the last, two strides plus the 12 bytes of the final row
  // wrap round to 10, so an unchecked sum would accept the 64 bytes given.
  const std::vector<Bad> bad = {
      {"no width", image(0, 2, 0, 0)},
      {"negative height", image(2, -1, 8, 16)},
      {"rows shorter than the pixels", image(3, 2, 8, 24)},
      {"fewer bytes than rows", image(3, 2, 12, 23)},
      {"a stride that overflows", image(3, 3, SIZE_MAX / 2, 64)},
  };
  for (const auto& b : bad) EXPECT_FALSE(Pixels::from(b.image)) << b.name;
}

}  // namespace
}  // namespace kestrova
