#include "shell/qr_code.h"

#include <qrencode.h>

#include <memory>

namespace kestrova {

std::optional<QrCode> encodeQr(std::string_view text) {
  const std::string copy(text);  // the library wants a terminated string
  std::unique_ptr<QRcode, decltype(&QRcode_free)> made(QRcode_encodeString8bit(copy.c_str(), 0, QR_ECLEVEL_M),
                                                       &QRcode_free);
  if (!made) return std::nullopt;
  QrCode code;
  code.size = made->width;
  code.dark.resize(static_cast<std::size_t>(code.size * code.size));
  for (std::size_t i = 0; i < code.dark.size(); ++i) code.dark[i] = (made->data[i] & 1) != 0;
  return code;
}

std::string qrTerminalText(const QrCode& code) {
  constexpr int quiet = 2;  // modules of white around the code; cameras want some
  std::string out;
  // Two rows of modules per line of text: the upper one in the glyph's top half, the lower in its bottom half.
  for (int y = -quiet; y < code.size + quiet; y += 2) {
    out += "\x1b[30;47m";
    for (int x = -quiet; x < code.size + quiet; ++x) {
      const bool top = code.at(x, y);
      const bool bottom = code.at(x, y + 1);
      out += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
    }
    out += "\x1b[0m\n";
  }
  return out;
}

}  // namespace kestrova
