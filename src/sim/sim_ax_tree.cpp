// Fixture format: one JSON object.
//
//   {
//     "application": {"bundleID": "com.apple.logic10", "pid": 4242, "running": true},  // absent: DAW not running
//     "trusted": true,                         // the accessibility permission (default true)
//     "windows": [ELEMENT, ...],               // the application's "AXWindows", in order
//     "mainWindow": 0, "focusedWindow": ELEMENT,  // optional: an index into "windows" or a window of its own
//     "menus": [{"title": "Edit", "items": [{"title": "Undo Move Region", "enabled": true, "id": "undo"}]}]
//   }
//
// ELEMENT is an object; every key is optional:
//   "role", "subrole", "description", "title", "help", "valueDescription", "document"  texts of AXRole, AXSubrole,
//       AXDescription, AXTitle, AXHelp, AXValueDescription, AXDocument
//   "value"      AXValue: a number, a text or a boolean
//   "selected", "enabled"  AXSelected, AXEnabled (booleans)
//   "frame": [x, y, width, height]   AXPosition and AXSize, in screen points (y grows downwards);
//   "position": [x, y], "size": [width, height]  either one alone
//   "attributes": {"AXName": value, ...}  any other attribute (number, text or boolean)
//   "fail": ["AXHelp", ...]  attributes whose reads fail; "failMultiple": true  batched reads of it fail
//   "id"         a name tests use to reach the element
//   "color"      "RRGGBB": the colour the element is drawn in (track headers and regions); the capture uses it,
//                the reader never sees it
//   "children": [ELEMENT, ...]
//
// The menus become an "AXMenuBar" of "AXMenuBarItem"s, each holding one "AXMenu" of "AXMenuItem"s.

#include "sim/sim_ax_tree.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace kestrova {

// One element of the tree. An ax::Element carries a shared pointer to its node, so a node taken
// out of a window lives on while a caller still holds its element, and `gone` is what makes reads
// of it fail.
struct SimAXTree::Node {
  std::map<std::string, ax::Value, std::less<>> attrs;
  std::function<double(double)> valueRule;
  // read() builds AXChildren from this list on each read, so an "AXChildren" entry in attrs would
  // go unseen.
  std::vector<std::shared_ptr<Node>> children;
  // Attributes read() answers as absent even when attrs holds them; peek() reads the same way and
  // finds them missing too.
  std::set<std::string, std::less<>> failing;
  bool failMultiple = false;
  bool gone = false;  // taken out of the window: every call on it fails, as on a destroyed element
  std::string id;
  std::string color;

  std::string text(std::string_view attribute) const {
    auto it = attrs.find(attribute);
    if (it == attrs.end()) return {};
    if (auto s = std::get_if<std::string>(&it->second)) return *s;
    return {};
  }
};

namespace {

namespace json = boost::json;

ax::Element elementOf(const std::shared_ptr<SimAXTree::Node>& node) {
  return ax::Element(std::static_pointer_cast<const void>(node));
}

// Each JSON number becomes a double, so 64 in a fixture reads back as 64.0 and whole and
// fractional values share one type. Null, lists and objects give no value, and the caller decides
// whether that is an error.
std::optional<ax::Value> scalar(const json::value& v) {
  if (v.is_string()) return ax::Value(std::string(v.get_string()));
  if (v.is_bool()) return ax::Value(v.get_bool());
  if (v.is_number()) return ax::Value(v.to_number<double>());
  return std::nullopt;
}

// Items that are not numbers are skipped rather than reported at once; the count check then
// catches the gap. For a frame, [10, "x", 30, 40] leaves three numbers where four are wanted and
// throws, as does a value that is not a list.
std::vector<double> numbers(const json::value& v, std::size_t count, std::string_view key) {
  std::vector<double> out;
  if (v.is_array()) {
    for (const auto& item : v.get_array())
      if (item.is_number()) out.push_back(item.to_number<double>());
  }
  if (out.size() != count)
    throw std::runtime_error("\"" + std::string(key) + "\" wants " + std::to_string(count) + " numbers");
  return out;
}

}  // namespace

// Turns parsed JSON into nodes. element() and menuBar() only build new nodes, so replaceChildren()
// can load before it takes the lock. load() writes the tree's private fields without locking,
// which holds only because fromJSON() has not handed the tree to anyone yet.
struct FixtureLoader {
  SimAXTree& tree;

  // Builds a node and, by recursion, everything below it. A wrong type under the keys with an
  // attribute of their own, or under "children", throws; under "attributes", "fail", "id" or
  // "color" it is skipped. Nothing is registered by id here: that takes a later index().
  std::shared_ptr<SimAXTree::Node> element(const json::value& v) {
    if (!v.is_object()) throw std::runtime_error("an element is not an object");
    const auto& o = v.get_object();
    auto node = std::make_shared<SimAXTree::Node>();
    static const std::pair<const char*, const char*> texts[] = {
        {"role", "AXRole"},        {"subrole", "AXSubrole"}, {"description", "AXDescription"},
        {"title", "AXTitle"},      {"help", "AXHelp"},       {"valueDescription", "AXValueDescription"},
        {"document", "AXDocument"}};
    for (const auto& [key, attribute] : texts) {
      if (auto it = o.find(key); it != o.end()) {
        if (!it->value().is_string()) throw std::runtime_error(std::string("\"") + key + "\" is not a text");
        node->attrs[attribute] = std::string(it->value().get_string());
      }
    }
    if (auto it = o.find("value"); it != o.end()) {
      auto value = scalar(it->value());
      if (!value) throw std::runtime_error("\"value\" is not a number, text or boolean");
      node->attrs["AXValue"] = *value;
    }
    for (const auto& [key, attribute] : {std::pair{"selected", "AXSelected"}, std::pair{"enabled", "AXEnabled"}}) {
      if (auto it = o.find(key); it != o.end()) {
        if (!it->value().is_bool()) throw std::runtime_error(std::string("\"") + key + "\" is not a boolean");
        node->attrs[attribute] = it->value().get_bool();
      }
    }
    // Applied before "position" and "size", so either one overrides its half: frame [0, 0, 100,
    // 20] with position [5, 6] ends at (5, 6), still 100 by 20.
    if (auto it = o.find("frame"); it != o.end()) {
      auto f = numbers(it->value(), 4, "frame");
      node->attrs["AXPosition"] = ax::Point{f[0], f[1]};
      node->attrs["AXSize"] = ax::Size{f[2], f[3]};
    }
    if (auto it = o.find("position"); it != o.end()) {
      auto p = numbers(it->value(), 2, "position");
      node->attrs["AXPosition"] = ax::Point{p[0], p[1]};
    }
    if (auto it = o.find("size"); it != o.end()) {
      auto s = numbers(it->value(), 2, "size");
      node->attrs["AXSize"] = ax::Size{s[0], s[1]};
    }
    // Comes after the named keys, so an "AXValue" given here replaces what "value" set. Entries
    // that are not a number, text or boolean are dropped without an error.
    if (auto it = o.find("attributes"); it != o.end() && it->value().is_object()) {
      for (const auto& [name, value] : it->value().get_object())
        if (auto s = scalar(value)) node->attrs[std::string(name)] = *s;
    }
    if (auto it = o.find("fail"); it != o.end() && it->value().is_array()) {
      for (const auto& name : it->value().get_array())
        if (name.is_string()) node->failing.insert(std::string(name.get_string()));
    }
    if (auto it = o.find("failMultiple"); it != o.end())
      node->failMultiple = it->value().is_bool() && it->value().get_bool();
    if (auto it = o.find("id"); it != o.end() && it->value().is_string()) node->id = it->value().get_string();
    if (auto it = o.find("color"); it != o.end() && it->value().is_string()) node->color = it->value().get_string();
    if (auto it = o.find("children"); it != o.end()) {
      if (!it->value().is_array()) throw std::runtime_error("\"children\" is not a list");
      for (const auto& child : it->value().get_array()) node->children.push_back(element(child));
    }
    return node;
  }

  std::shared_ptr<SimAXTree::Node> menuBar(const json::array& menus) {
    auto bar = std::make_shared<SimAXTree::Node>();
    bar->attrs["AXRole"] = std::string("AXMenuBar");
    for (const auto& m : menus) {
      if (!m.is_object()) throw std::runtime_error("a menu is not an object");
      auto title = m.get_object().if_contains("title");
      auto barItem = std::make_shared<SimAXTree::Node>();
      barItem->attrs["AXRole"] = std::string("AXMenuBarItem");
      if (title && title->is_string()) barItem->attrs["AXTitle"] = std::string(title->get_string());
      auto menu = std::make_shared<SimAXTree::Node>();
      menu->attrs["AXRole"] = std::string("AXMenu");
      // The id names the AXMenu node, whose children are the items, so replaceChildren() with this
      // id swaps the items and leaves the menu's title alone.
      if (auto id = m.get_object().if_contains("id"); id && id->is_string()) menu->id = id->get_string();
      if (auto items = m.get_object().if_contains("items"); items && items->is_array()) {
        for (const auto& i : items->get_array()) {
          auto item = element(i);
          // Set after element() so that it wins over any "role" in the fixture; AXEnabled is only
          // filled in when the fixture gave none.
          item->attrs["AXRole"] = std::string("AXMenuItem");
          if (!item->attrs.contains("AXEnabled")) item->attrs["AXEnabled"] = true;
          menu->children.push_back(item);
        }
      }
      barItem->children.push_back(menu);
      bar->children.push_back(barItem);
    }
    return bar;
  }

  // Fills the tree's fields and builds the application node. Its children end up as the menu bar,
  // then windows given in place under "mainWindow" or "focusedWindow", then the listed windows.
  void load(const json::value& root) {
    if (!root.is_object()) throw std::runtime_error("the fixture is not a JSON object");
    const auto& o = root.get_object();
    auto app = std::make_shared<SimAXTree::Node>();
    app->attrs["AXRole"] = std::string("AXApplication");
    if (auto a = o.if_contains("application"); a && a->is_object()) {
      const auto& ao = a->get_object();
      if (auto b = ao.if_contains("bundleID"); b && b->is_string()) tree.bundleID_ = b->get_string();
      if (auto p = ao.if_contains("pid"); p && p->is_number()) tree.pid_ = p->to_number<long>();
      tree.running_ = true;
      if (auto r = ao.if_contains("running"); r && r->is_bool()) tree.running_ = r->get_bool();
    }
    if (auto t = o.if_contains("trusted"); t && t->is_bool()) tree.trusted_ = t->get_bool();

    std::vector<std::shared_ptr<SimAXTree::Node>> windows;
    if (auto w = o.if_contains("windows"); w && w->is_array())
      for (const auto& window : w->get_array()) windows.push_back(element(window));
    ax::Elements listed;
    for (const auto& w : windows) listed.push_back(elementOf(w));
    app->attrs["AXWindows"] = listed;
    for (const auto& [key, attribute] :
         {std::pair{"mainWindow", "AXMainWindow"}, std::pair{"focusedWindow", "AXFocusedWindow"}}) {
      auto v = o.if_contains(key);
      if (!v) continue;
      if (v->is_number()) {
        auto i = v->to_number<std::size_t>();
        if (i >= windows.size()) throw std::runtime_error(std::string("\"") + key + "\" names no window");
        app->attrs[attribute] = elementOf(windows[i]);
      } else {
        // Such a window is absent from AXWindows. Adding it to the children is what lets index()
        // reach its ids.
        auto window = element(*v);
        app->attrs[attribute] = elementOf(window);
        app->children.push_back(window);
      }
    }
    if (auto m = o.if_contains("menus"); m && m->is_array()) {
      auto bar = menuBar(m->get_array());
      app->attrs["AXMenuBar"] = elementOf(bar);
      app->children.insert(app->children.begin(), bar);
    }
    app->children.insert(app->children.end(), windows.begin(), windows.end());
    tree.app_ = app;
    // Last, because index() walks only children and would miss nodes attached afterwards.
    tree.index(app);
  }
};

const char* SimAXTree::callName(Call call) {
  // Order follows the Call enumeration, whose value is the index; a new kind needs a name here at
  // the same place, and a larger callKinds.
  static const char* names[] = {"trust", "running", "application", "timeout", "copy",
                                "count", "ranged",  "multiple",    "set",     "action"};
  return names[static_cast<std::size_t>(call)];
}

long SimAXTree::Counts::total() const {
  long sum = 0;
  for (long n : byKind) sum += n;
  return sum;
}

SimAXTree::Counts SimAXTree::Counts::operator-(const Counts& earlier) const {
  Counts d;
  for (std::size_t i = 0; i < callKinds; ++i) d.byKind[i] = byKind[i] - earlier.byKind[i];
  return d;
}

SimAXTree::SimAXTree() : app_(std::make_shared<Node>()) {}
SimAXTree::~SimAXTree() = default;

std::unique_ptr<SimAXTree> SimAXTree::fromJSON(std::string_view text) {
  auto tree = std::make_unique<SimAXTree>();
  boost::system::error_code error;
  auto root = json::parse(text, error);
  if (error) throw std::runtime_error("not JSON: " + error.message());
  FixtureLoader{*tree}.load(root);
  return tree;
}

std::unique_ptr<SimAXTree> SimAXTree::fromFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(path + ": cannot be opened");
  std::stringstream text;
  text << in.rdbuf();
  try {
    return fromJSON(text.str());
  } catch (const std::exception& e) {
    throw std::runtime_error(path + ": " + e.what());
  }
}

// Parses and builds the whole new list before taking the lock or touching the tree, so a bad child
// leaves the old ones in place.
bool SimAXTree::replaceChildren(std::string_view id, std::string_view children) {
  std::vector<std::shared_ptr<Node>> loaded;
  try {
    boost::system::error_code error;
    auto list = json::parse(children, error);
    if (error || !list.is_array()) return false;
    FixtureLoader loader{*this};
    for (const auto& child : list.get_array()) loaded.push_back(loader.element(child));
  } catch (const std::exception&) {
    return false;
  }
  std::lock_guard lock(mutex_);
  auto found = ids_.find(id);
  if (found == ids_.end()) return false;
  // Marks the whole subtree, not just the direct children, because a caller may hold an element
  // from any depth and must see its reads fail.
  std::function<void(Node&)> retire = [&](Node& n) {
    n.gone = true;
    for (const auto& child : n.children) retire(*child);
  };
  for (const auto& old : found->second->children) retire(*old);
  found->second->children = std::move(loaded);
  // Run after the swap so that an id used again in the new list now names the new node.
  for (const auto& child : found->second->children) index(child);
  return true;
}

// Visits a node before its children, and a repeated id ends up naming the node visited last.
// Writes ids_, so it needs the lock or a tree nobody else can see yet.
void SimAXTree::index(const std::shared_ptr<Node>& node) {
  if (!node->id.empty()) ids_[node->id] = node;
  for (const auto& child : node->children) index(child);
}

// Reverses elementOf(). The cast is unchecked, so the handle must come from there; a null handle
// gives a null node, which callers test for.
std::shared_ptr<SimAXTree::Node> SimAXTree::node(const ax::Element& element) const {
  return std::const_pointer_cast<Node>(std::static_pointer_cast<const Node>(element.handle()));
}

// Common entry of the Accessibility methods, called with mutex_ held. Counts the call, charges its
// cost, then asks the failure rule; false means the rule chose this call to fail. Counting comes
// first, so calls that fail are counted too.
bool SimAXTree::begin(Call kind, const Node* node, std::string_view attribute) {
  ++counts_.byKind[static_cast<std::size_t>(kind)];
  // Spins with mutex_ still held, so calls from other threads wait their turn and their costs add
  // up instead of overlapping.
  if (cost_ > 0 && busy_) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(cost_);
    while (std::chrono::steady_clock::now() < until) {
    }
  }
  charged_ += cost_;
  if (failRule_) {
    // The rule runs under the lock and must not call back into the tree: std::mutex is not
    // recursive. A call without an element passes an empty description and id.
    CallInfo info{kind, std::string(attribute), node ? node->text("AXDescription") : std::string(),
                  node ? node->id : std::string()};
    if (failRule_(info)) return false;
  }
  return true;
}

// Needs mutex_ held. One empty answer covers a retired node, an attribute listed under "fail" and
// one that does not exist.
std::optional<ax::Value> SimAXTree::read(const Node& n, std::string_view attribute) const {
  if (n.gone || n.failing.contains(attribute)) return std::nullopt;
  if (attribute == "AXChildren") {
    ax::Elements list;
    for (const auto& child : n.children) list.push_back(elementOf(child));
    return list;
  }
  auto it = n.attrs.find(attribute);
  if (it == n.attrs.end()) return std::nullopt;
  return it->second;
}

bool SimAXTree::isProcessTrusted() {
  std::lock_guard lock(mutex_);
  begin(Call::trust, nullptr, {});
  return trusted_;
}

std::vector<long> SimAXTree::runningApplications(std::string_view bundleID) {
  std::lock_guard lock(mutex_);
  if (!begin(Call::running, nullptr, bundleID)) return {};
  if (!running_ || bundleID != bundleID_) return {};
  return {pid_};
}

ax::Element SimAXTree::applicationElement(long pid) {
  std::lock_guard lock(mutex_);
  begin(Call::application, nullptr, {});
  if (!running_ || pid != pid_) return {};
  return elementOf(app_);
}

bool SimAXTree::setMessagingTimeout(const ax::Element& element, double seconds) {
  std::lock_guard lock(mutex_);
  auto n = node(element);
  if (!begin(Call::timeout, n.get(), {}) || !n || !running_) return false;
  timeout_ = seconds;
  return true;
}

std::optional<ax::Value> SimAXTree::copyAttributeValue(const ax::Element& element, std::string_view attribute) {
  std::lock_guard lock(mutex_);
  auto n = node(element);
  // begin() stands first so that the call is counted and charged even for an empty element or a
  // DAW that is not running.
  if (!begin(Call::copy, n.get(), attribute) || !n || !running_) return std::nullopt;
  return read(*n, attribute);
}

std::optional<long> SimAXTree::attributeValueCount(const ax::Element& element, std::string_view attribute) {
  std::lock_guard lock(mutex_);
  auto n = node(element);
  if (!begin(Call::count, n.get(), attribute) || !n || !running_) return std::nullopt;
  auto value = read(*n, attribute);
  if (!value) return std::nullopt;
  if (auto list = std::get_if<ax::Elements>(&*value)) return static_cast<long>(list->size());
  return std::nullopt;
}

std::optional<ax::Value> SimAXTree::copyAttributeValues(const ax::Element& element, std::string_view attribute,
                                                        long index, long count) {
  std::lock_guard lock(mutex_);
  auto n = node(element);
  if (!begin(Call::ranged, n.get(), attribute) || !n || !running_) return std::nullopt;
  auto value = read(*n, attribute);
  if (!value) return std::nullopt;
  auto list = std::get_if<ax::Elements>(&*value);
  // A range reaching past the end fails whole instead of being shortened: of 5 children, index 3
  // with count 2 gives the last two, while count 3 gives nothing.
  if (!list || index < 0 || count < 0 || static_cast<std::size_t>(index + count) > list->size()) return std::nullopt;
  return ax::Value(ax::Elements(list->begin() + index, list->begin() + index + count));
}

std::optional<std::vector<ax::Value>> SimAXTree::copyMultipleAttributeValues(
    const ax::Element& element, const std::vector<std::string>& attributes) {
  std::lock_guard lock(mutex_);
  auto n = node(element);
  if (!begin(Call::multiple, n.get(), {}) || !n || !running_ || n->failMultiple) return std::nullopt;
  std::vector<ax::Value> values;
  for (const auto& attribute : attributes) {
    auto value = read(*n, attribute);
    // A missing value takes its place as an error entry, so the answers line up by index with the
    // attributes asked for. On a retired node every entry is such an error.
    values.push_back(value ? *value : ax::Value(ax::ErrorValue{-25212}));  // no value
  }
  return values;
}

bool SimAXTree::setAttributeValue(const ax::Element& element, std::string_view attribute, const ax::Value& value) {
  std::lock_guard lock(mutex_);
  auto n = node(element);
  if (!begin(Call::set, n.get(), attribute) || !n || n->gone || !running_) return false;
  if (attribute == "AXSelectedChildren") {
    auto list = std::get_if<ax::Elements>(&value);
    if (!list) return false;
    // Replaces the selection: children in the list become selected, the others deselected, and
    // listed elements that are not children are ignored.
    for (const auto& child : n->children)
      child->attrs["AXSelected"] = std::find(list->begin(), list->end(), elementOf(child)) != list->end();
    return true;
  }
  if (attribute == "AXValue" && n->attrs.contains("AXValue")) {
    const double* number = std::get_if<double>(&value);
    // The value kept may differ from the one written: with a rule that limits to 0..127, writing
    // 200 stores 127. Values that are not numbers skip the rule.
    n->attrs["AXValue"] = number && n->valueRule ? ax::Value(n->valueRule(*number)) : value;
    return true;
  }
  return false;
}

// Replaces any earlier rule, and an empty function removes it. The present AXValue stays as it is
// until the next write.
void SimAXTree::constrainValue(const ax::Element& element, std::function<double(double)> rule) {
  std::lock_guard lock(mutex_);
  if (auto n = node(element)) n->valueRule = std::move(rule);
}

// Works in two steps: under the lock it records the press and copies the hook, then it runs the
// copy unlocked, so the hook can call poke() or replaceChildren() without a deadlock.
bool SimAXTree::performAction(const ax::Element& element, std::string_view action) {
  std::function<void(const std::string&)> hook;
  std::string title;
  {
    std::lock_guard lock(mutex_);
    auto n = node(element);
    if (!begin(Call::action, n.get(), action) || !n || !running_ || action != "AXPress") return false;
    title = n->text("AXTitle");
    if (title.empty()) title = n->text("AXDescription");
    pressed_.push_back(title);
    hook = pressHook_;
  }
  if (hook) hook(title);
  return true;
}

void SimAXTree::setTrusted(bool trusted) {
  std::lock_guard lock(mutex_);
  trusted_ = trusted;
}

void SimAXTree::setRunning(bool running) {
  std::lock_guard lock(mutex_);
  running_ = running;
}

long SimAXTree::pid() const {
  std::lock_guard lock(mutex_);
  return pid_;
}

void SimAXTree::setCostPerCall(double seconds, bool busy) {
  std::lock_guard lock(mutex_);
  cost_ = seconds;
  busy_ = busy;
}

void SimAXTree::failWhen(std::function<bool(const CallInfo&)> rule) {
  std::lock_guard lock(mutex_);
  failRule_ = std::move(rule);
}

SimAXTree::Counts SimAXTree::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

void SimAXTree::resetCounts() {
  std::lock_guard lock(mutex_);
  counts_ = {};
  charged_ = 0;
}

double SimAXTree::charged() const {
  std::lock_guard lock(mutex_);
  return charged_;
}

double SimAXTree::messagingTimeout() const {
  std::lock_guard lock(mutex_);
  return timeout_;
}

ax::Element SimAXTree::byID(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = ids_.find(id);
  return it == ids_.end() ? ax::Element() : elementOf(it->second);
}

// Ignores running_, so the tree can be inspected while the DAW is down, yet goes through read()
// and so finds nothing on a retired node.
std::optional<ax::Value> SimAXTree::peek(const ax::Element& element, std::string_view attribute) const {
  std::lock_guard lock(mutex_);
  auto n = node(element);
  if (!n) return std::nullopt;
  return read(*n, attribute);
}

// Creates the attribute when the node lacks it, unlike setAttributeValue(), and skips the value
// rule.
void SimAXTree::poke(const ax::Element& element, std::string_view attribute, ax::Value value) {
  std::lock_guard lock(mutex_);
  if (auto n = node(element)) n->attrs[std::string(attribute)] = std::move(value);
}

std::vector<std::string> SimAXTree::pressed() const {
  std::lock_guard lock(mutex_);
  return pressed_;
}

void SimAXTree::onPress(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(mutex_);
  pressHook_ = std::move(hook);
}

}  // namespace kestrova
