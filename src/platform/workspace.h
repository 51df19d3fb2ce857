#pragma once
// Running applications, as far as this program cares: which ones run (by bundle identifier), being told when
// one starts or quits, starting an application without bringing it forward, and bringing one forward.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

class Workspace {
 public:
  struct App {
    std::string bundleID;  // empty when the application has none
    long pid = 0;
    bool active = false;  // the frontmost application
    // What the system calls the program (a MIDI client's or a process's name); may be empty.
    std::string name;
    // Connected to our MIDI endpoints: whatever it is, it hosts the surface.
    bool midiPeer = false;
  };

  enum class Event { launched, terminated };
  using Observer = std::function<void(Event, const std::string& bundleID)>;
  // Observation lasts while the returned token is held; observers are called on the loop thread.
  using Token = std::shared_ptr<Observer>;

  virtual ~Workspace() = default;

  virtual std::vector<App> runningApplications() const = 0;
  virtual Token observe(Observer observer) = 0;
  // Where the application with this bundle identifier is installed, if it is.
  virtual std::optional<std::string> urlForBundleID(std::string_view bundleID) const = 0;
  // Starts the application at `url` without making it active. Failures are ignored.
  virtual void openInBackground(const std::string& url) = 0;
  // Asks the running application `pid` to come to the front.
  virtual void activate(long pid) = 0;
  // False where Logic Pro cannot run (Linux): words that would say it is not open would be wrong there, and a DAW
  // that runs is named by the DAW values alone.
  virtual bool seesApplications() const { return true; }
};

// Shared by the backends: keeps observers weakly and calls the live ones.
class WorkspaceObservers {
 public:
  Workspace::Token add(Workspace::Observer observer);
  void notify(Workspace::Event event, const std::string& bundleID);

 private:
  std::vector<std::weak_ptr<Workspace::Observer>> observers_;
};

}  // namespace kestrova
