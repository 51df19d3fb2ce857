#include "platform/linux/daw_programs.h"

#include <algorithm>
#include <cctype>

namespace kestrova {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// A program name as its package installs it, lower-cased: "ardour-7.3.0~ds0", "ardour8", "reaper", "bitwig-studio",
// "BitwigStudio", "qtractor", "Waveform13".
std::optional<std::string> dawOfName(std::string_view name) {
  const std::string n = lower(name);
  if (n.empty()) return std::nullopt;
  if (startsWith(n, "ardour") || startsWith(n, "mixbus")) return "org.ardour.Ardour";
  if (startsWith(n, "reaper")) return "fm.reaper.Reaper";
  if (startsWith(n, "bitwig")) return "com.bitwig.BitwigStudio";
  if (startsWith(n, "qtractor")) return "org.rncbc.qtractor";
  if (startsWith(n, "waveform") || startsWith(n, "tracktion")) return "com.tracktion.Waveform";
  return std::nullopt;
}

std::string_view baseName(std::string_view path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view folderName(std::string_view path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return {};
  return baseName(path.substr(0, slash));
}

}  // namespace

std::optional<std::string> dawOfProcess(std::string_view comm, std::string_view argv0) {
  if (auto found = dawOfName(comm)) return found;
  if (auto found = dawOfName(baseName(argv0))) return found;
  // Ardour's programs live in a folder of its own ("/usr/lib/ardour7/luasession" runs it without a window); only the
  // folder right above counts, so a path that merely passes through a folder so named does not.
  if (auto found = dawOfName(folderName(argv0)); found && *found == "org.ardour.Ardour") return found;
  return std::nullopt;
}

std::optional<std::string> dawOfMidiClient(std::string_view client, const std::vector<std::string>& ports) {
  if (auto found = dawOfName(client)) return found;
  // Ardour (and what is built on it) names its surface ports so, also when its client has no name.
  for (const auto& port : ports)
    if (startsWith(lower(port), "mackie control")) return "org.ardour.Ardour";
  return std::nullopt;
}

}  // namespace kestrova
