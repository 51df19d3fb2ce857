#pragma once
// A reader that follows one DAW by itself and hands whole projects to the controller as they change (Ardour's
// session file and live link), where the window reader is asked for reads on a schedule.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "reader/project.h"

namespace kestrova {

class ProjectSource {
 public:
  struct Marker {
    Marker(std::string name = {}, double bar = 1, std::optional<double> end = std::nullopt)
        : name(std::move(name)), bar(bar), end(end) {}
    std::string name;
    double bar = 1;
    std::optional<double> end;  // a range's end; a plain marker has none
    bool operator==(const Marker&) const = default;
  };
  // Runs on the loop thread; nothing when the source has nothing to say yet.
  using Delivery = std::function<void(Project, std::vector<Marker>)>;

  virtual ~ProjectSource() = default;
  // The DAW it serves, as the documents name it ("ardour").
  virtual std::string_view dawValue() const = 0;
  // Starts following the DAW, or stops and forgets it.
  virtual void follow(bool on) = 0;
  // Looks again at once (after a command that changes the project).
  virtual void refresh() = 0;
  // Whether it fills the project now; when it does not (it cannot know the DAW's project for sure), the
  // project comes from the surface as for any other host.
  virtual bool serving() const { return true; }
  // What it follows and why it serves or not, for the debug document.
  virtual std::string status() const { return {}; }

  Delivery onProject;
};

}  // namespace kestrova
