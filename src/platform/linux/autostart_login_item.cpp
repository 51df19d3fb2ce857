#include "platform/linux/autostart_login_item.h"

#include "platform/linux/user_files.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>

#include <limits.h>
#include <unistd.h>

namespace kestrova {

namespace {

std::string autostartFolder() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && config[0] == '/') return std::string(config) + "/autostart";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.config/autostart";
  return {};
}

std::string runningProgram() {
  char path[PATH_MAX + 1] = {};
  const ssize_t n = ::readlink("/proc/self/exe", path, PATH_MAX);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string("kestrova-link");
}

// An argument of an Exec line: quoted when it holds anything but plain characters, with the escapes the desktop
// entry rules ask for inside quotes (and "%" doubled, as everywhere in Exec).
std::string execArgument(const std::string& text) {
  bool plain = !text.empty();
  for (char c : text)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '-' || c == '_' || c == '+'))
      plain = false;
  if (plain) return text;
  std::string out = "\"";
  // Two layers: a backslash before each of " ` $ \\ inside the quotes, then every backslash of that doubled again
  // as in any string value. A backslash of the path thus becomes four.
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\\\\\";
      continue;
    }
    if (c == '"' || c == '`' || c == '$') out += "\\\\";
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

}  // namespace

AutostartLoginItem::AutostartLoginItem()
    : AutostartLoginItem(autostartFolder().empty() ? std::string() : autostartFolder() + "/kestrova-link.desktop",
                         runningProgram()) {}

AutostartLoginItem::AutostartLoginItem(std::string entryPath, std::string program)
    : path_(std::move(entryPath)), program_(std::move(program)) {}

std::string AutostartLoginItem::entry(const std::string& program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Kestrova Link\n"
         "Comment=Connects Kestrova on your watch to your DAW\n"
         "Exec=" +
         execArgument(program) +
         " --login\n"
         "Icon=kestrova-link\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool AutostartLoginItem::enabled() const {
  if (path_.empty()) return false;
  std::ifstream in(path_);
  if (!in) return false;
  // A desktop may switch an entry off in place rather than removing it.
  std::string line;
  while (std::getline(in, line)) {
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
  }
  return true;
}

bool AutostartLoginItem::current() const {
  if (path_.empty()) return true;
  std::ifstream in(path_);
  if (!in) return true;  // no entry: nothing stale to mend
  const std::string written = entry(program_);
  const auto at = written.find("\nExec=");
  const std::string wanted = written.substr(at + 1, written.find('\n', at + 1) - at - 1);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Exec=", 0) == 0) return line == wanted;
  }
  return false;
}

bool AutostartLoginItem::enable() {
  if (path_.empty()) return false;
  return writeFileAtomically(path_, entry(program_));
}

bool AutostartLoginItem::disable() {
  if (path_.empty()) return false;
  return ::unlink(path_.c_str()) == 0 || errno == ENOENT;
}

}  // namespace kestrova
