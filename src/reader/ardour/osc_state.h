#pragma once
// What Ardour's OSC server tells a surface about the session, kept as it arrives: the strips in the editor's
// order with their kinds, names, mute, solo, record and selection, and the snapshot name (sent again on every
// save). Pure: fed decoded messages, so it is tested without a socket.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrova::ardour {

using OscArg = std::variant<std::int64_t, double, std::string>;

class OscState {
 public:
  struct Strip {
    int ssid = 0;      // Ardour's strip number, from 1
    std::string kind;  // "audio", "midi", "vca", "foldback" or "other" (buses)
    std::string name;
    bool mute = false, solo = false, rec = false, selected = false;
    bool operator==(const Strip&) const = default;
  };

  // `session`: Ardour named another session than before (or the first one), or none (it closed one): what was
  // known of the old one does not hold. `saved`: the same name again, which Ardour sends on every save.
  enum class Effect { none, strips, listStale, saved, session };
  // Applies one message; says what changed. Unknown paths and malformed arguments change nothing.
  Effect apply(std::string_view path, const std::vector<OscArg>& args);

  // The last complete list; empty until the first one arrives.
  const std::vector<Strip>& strips() const { return strips_; }
  const std::optional<std::string>& snapshot() const { return snapshot_; }
  // Ardour went silent or changed sessions: its strips are no longer known (the snapshot name stays until
  // Ardour names another).
  void forgetStrips();

 private:
  Strip* strip(const std::vector<OscArg>& args);

  std::vector<Strip> strips_;
  std::vector<Strip> incoming_;  // a list being received
  std::optional<std::string> snapshot_;
};

}  // namespace kestrova::ardour
