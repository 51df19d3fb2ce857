#pragma once
// A simulated DAW window behind the accessibility interface, loaded from a JSON fixture (the format is
// described at the top of sim_ax_tree.cpp). It counts every call by kind, can charge a cost per call and
// fail chosen calls, and applies what is written or pressed so that the next read sees it. Safe from any
// thread: the reader's worker and the loop both call it.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/accessibility.h"

namespace kestrova {

class SimAXTree final : public Accessibility {
 public:
  enum class Call : std::uint8_t {
    trust,
    running,
    application,
    timeout,
    copy,
    count,
    ranged,
    multiple,
    set,
    action,
  };
  static constexpr std::size_t callKinds = 10;
  static const char* callName(Call call);

  struct Counts {
    std::array<long, callKinds> byKind{};
    long of(Call call) const { return byKind[static_cast<std::size_t>(call)]; }
    long total() const;
    Counts operator-(const Counts& earlier) const;
  };

  // What a failure rule sees of a call.
  struct CallInfo {
    Call kind;
    std::string attribute;    // or the action's name
    std::string description;  // the element's AXDescription, or empty
    std::string id;           // the element's fixture id, or empty
  };

  struct Node;

  // Loads a fixture; throws std::runtime_error with the file and reason when it cannot be used.
  static std::unique_ptr<SimAXTree> fromFile(const std::string& path);
  static std::unique_ptr<SimAXTree> fromJSON(std::string_view json);

  SimAXTree();
  ~SimAXTree() override;

  // ---- Accessibility ----
  bool isProcessTrusted() override;
  std::vector<long> runningApplications(std::string_view bundleID) override;
  ax::Element applicationElement(long pid) override;
  bool setMessagingTimeout(const ax::Element& element, double seconds) override;
  std::optional<ax::Value> copyAttributeValue(const ax::Element& element, std::string_view attribute) override;
  std::optional<long> attributeValueCount(const ax::Element& element, std::string_view attribute) override;
  std::optional<ax::Value> copyAttributeValues(const ax::Element& element, std::string_view attribute, long index,
                                               long count) override;
  std::optional<std::vector<ax::Value>> copyMultipleAttributeValues(
      const ax::Element& element, const std::vector<std::string>& attributes) override;
  bool setAttributeValue(const ax::Element& element, std::string_view attribute, const ax::Value& value) override;
  bool performAction(const ax::Element& element, std::string_view action) override;

  // ---- Control and inspection (any thread) ----
  void setTrusted(bool trusted);
  // Quits or restarts the DAW process (its tree stays as it was).
  void setRunning(bool running);
  long pid() const;
  // Each call from now on costs this many seconds: spent busy (a sleep overshoots short costs several times
  // over), or only added to charged() for a caller that counts time on a clock of its own.
  void setCostPerCall(double seconds, bool busy = true);
  // Calls for which `rule` answers true fail.
  void failWhen(std::function<bool(const CallInfo&)> rule);
  Counts counts() const;
  void resetCounts();
  // Sum of the costs charged so far, in seconds.
  double charged() const;
  double messagingTimeout() const;

  // The element with this fixture id, or an empty element.
  ax::Element byID(std::string_view id) const;
  // An attribute of a node as the tree holds it (no call counted), for tests.
  std::optional<ax::Value> peek(const ax::Element& element, std::string_view attribute) const;
  // Changes an attribute without counting a call, as the DAW itself would.
  void poke(const ax::Element& element, std::string_view attribute, ax::Value value);

  // Replaces the children of the element with fixture id `id` by the fixture elements of the JSON list
  // `children`, as the DAW redraws part of its window. False, with nothing changed, when there is no such
  // element or the list does not load.
  bool replaceChildren(std::string_view id, std::string_view children);

  // Every number written to the element's AXValue from now on passes through `rule` first, under the tree's lock
  // (so the rule must not call back into the tree): a control that clamps and rounds each write as it is made.
  void constrainValue(const ax::Element& element, std::function<double(double)> rule);

  // Titles of the menu items pressed (and descriptions of other pressed elements), in order.
  std::vector<std::string> pressed() const;
  // Runs after each press, outside the tree's lock, with the pressed element's title.
  void onPress(std::function<void(const std::string&)> hook);

 private:
  std::shared_ptr<Node> node(const ax::Element& element) const;
  bool begin(Call kind, const Node* node, std::string_view attribute);
  std::optional<ax::Value> read(const Node& node, std::string_view attribute) const;
  void index(const std::shared_ptr<Node>& node);
  friend struct FixtureLoader;

  mutable std::mutex mutex_;
  std::shared_ptr<Node> app_;
  std::string bundleID_;
  long pid_ = 0;
  bool running_ = false;
  bool trusted_ = true;
  double cost_ = 0;
  bool busy_ = true;
  double charged_ = 0;
  double timeout_ = 0;
  Counts counts_;
  std::function<bool(const CallInfo&)> failRule_;
  std::function<void(const std::string&)> pressHook_;
  std::vector<std::string> pressed_;
  std::map<std::string, std::shared_ptr<Node>, std::less<>> ids_;
};

}  // namespace kestrova
