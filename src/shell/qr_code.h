#pragma once
// QR codes (libqrencode) for a phone's camera: the page's address with the key, on a terminal or in a window.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

struct QrCode {
  int size = 0;            // modules per side, without the quiet zone
  std::vector<bool> dark;  // size * size, row by row

  bool at(int x, int y) const {
    return x >= 0 && y >= 0 && x < size && y < size && dark[static_cast<std::size_t>(y * size + x)];
  }
};

// Nothing when the text does not fit a QR code.
std::optional<QrCode> encodeQr(std::string_view text);

// The code as lines of half-block characters, black on white whatever the terminal's colours, with a quiet zone.
std::string qrTerminalText(const QrCode& code);

}  // namespace kestrova
