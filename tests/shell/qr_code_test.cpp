// QR codes of the page's address: what libqrencode makes, and how it is drawn on a terminal.

#include "shell/qr_code.h"

#include <gtest/gtest.h>

namespace kestrova {
namespace {

TEST(QrCode, HoldsALinkWithTheKeyAndHasItsFinderPatterns) {
  const auto code = encodeQr("http://192.168.1.20:47833/app/#k=abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123456");
  ASSERT_TRUE(code);
  EXPECT_EQ((code->size - 17) % 4, 0);  // sizes go 21, 25, 29...
  // The three corner squares: a dark ring of 7 modules with a light ring inside it.
  for (auto [x, y] : {std::pair{0, 0}, {code->size - 7, 0}, {0, code->size - 7}}) {
    EXPECT_TRUE(code->at(x, y) && code->at(x + 6, y + 6) && code->at(x + 3, y + 3));
    EXPECT_FALSE(code->at(x + 1, y + 1) || code->at(x + 5, y + 5));
  }
  EXPECT_FALSE(encodeQr(std::string(8000, 'x')));  // more than any code holds
}

TEST(QrCode, TerminalTextPutsTwoRowsInEachLineWithAQuietZone) {
  QrCode code;
  code.size = 2;
  code.dark = {true, false, true, true};  // top row: dark, light; bottom row: dark, dark
  const std::string text = qrTerminalText(code);
  const std::string white = "\x1b[30;47m", reset = "\x1b[0m\n";
  // Rows -2..-1 (quiet), 0..1 (the code), 2..3 (quiet); columns -2..3.
  EXPECT_EQ(text, white + "      " + reset + white + "  \u2588\u2584  " + reset + white + "      " + reset);
}

}  // namespace
}  // namespace kestrova
