/*
 * Turns untyped accessibility attributes into typed values and builds searches on them. Single
 * reads go through value(), and the typed readers then check which alternative came back, so a
 * failed read and a value of the wrong type look the same to callers. find(), walk() and
 * tracksWindow() are written on top of these readers and treat a missing answer as nothing to
 * visit. No element is kept between calls.
 */
#include "reader/ax_access.h"

namespace kestrova {

const std::set<std::string, std::less<>>& AXAccess::skippedPanes() {
  // These hold most of the window's elements and none of what a snapshot reads.
  static const std::set<std::string, std::less<>> panes = {"Inspector",    "Library",  "Mixer",
                                                           "Loop Browser", "Browsers", "Editors"};
  return panes;
}

std::optional<ax::Value> AXAccess::value(const ax::Element& element, std::string_view attribute) {
  return platform.copyAttributeValue(element, attribute);
}

std::string AXAccess::string(const ax::Element& element, std::string_view attribute) {
  auto v = value(element, attribute);
  if (!v) return {};
  if (auto s = std::get_if<std::string>(&*v)) return std::move(*s);
  return {};
}

std::optional<double> AXAccess::number(const ax::Element& element, std::string_view attribute) {
  auto v = value(element, attribute);
  if (!v) return std::nullopt;
  if (auto d = std::get_if<double>(&*v)) return *d;
  return std::nullopt;
}

std::optional<bool> AXAccess::boolean(const ax::Element& element, std::string_view attribute) {
  auto v = value(element, attribute);
  if (!v) return std::nullopt;
  if (auto b = std::get_if<bool>(&*v)) return *b;
  return std::nullopt;
}

std::optional<ax::Element> AXAccess::element(const ax::Element& element, std::string_view attribute) {
  auto v = value(element, attribute);
  if (!v) return std::nullopt;
  // An element that tests false counts as absent too, so callers can use the result without a
  // second check.
  if (auto e = std::get_if<ax::Element>(&*v); e && *e) return *e;
  return std::nullopt;
}

std::optional<ax::Elements> AXAccess::elements(const ax::Element& element, std::string_view attribute) {
  auto v = value(element, attribute);
  if (!v) return std::nullopt;
  if (auto list = std::get_if<ax::Elements>(&*v)) return std::move(*list);
  return std::nullopt;
}

// A leaf and a failed read both give an empty list, so loops over the children need no check of
// their own.
ax::Elements AXAccess::children(const ax::Element& element) {
  return elements(element, "AXChildren").value_or(ax::Elements{});
}

std::optional<AXAccess::Rect> AXAccess::rect(const std::optional<ax::Value>& position,
                                             const std::optional<ax::Value>& size) {
  if (!position || !size) return std::nullopt;
  auto p = std::get_if<ax::Point>(&*position);
  auto s = std::get_if<ax::Size>(&*size);
  if (!p || !s) return std::nullopt;
  return Rect{p->x, p->y, s->width, s->height};
}

std::optional<AXAccess::Rect> AXAccess::frame(const ax::Element& element) {
  auto position = value(element, "AXPosition");
  auto size = value(element, "AXSize");
  return rect(position, size);
}

// The result has one entry for each name, in the order of `names`, and callers can pair them by
// index.
std::vector<std::optional<ax::Value>> AXAccess::values(const ax::Element& element,
                                                       const std::vector<std::string>& names) {
  std::vector<std::optional<ax::Value>> out;
  out.reserve(names.size());
  // With a different count the values could no longer be matched to their names, so such an answer
  // is dropped and the names are read singly.
  if (auto batch = platform.copyMultipleAttributeValues(element, names); batch && batch->size() == names.size()) {
    for (auto& v : *batch) {
      // One attribute that fails becomes an empty entry without costing the others.
      if (std::holds_alternative<ax::ErrorValue>(v)) {
        out.emplace_back();
      } else {
        out.emplace_back(std::move(v));
      }
    }
    return out;
  }
  for (const auto& name : names) out.push_back(value(element, name));
  return out;
}

// A range that cannot be fetched adds nothing, so the result may be shorter than the count
// suggests.
ax::Elements AXAccess::endChildren(const ax::Element& element, long n) {
  const long count = platform.attributeValueCount(element, "AXChildren").value_or(0);
  ax::Elements out;
  auto fetch = [&](long first, long howMany) {
    auto v = platform.copyAttributeValues(element, "AXChildren", first, howMany);
    if (!v) return;
    if (auto list = std::get_if<ax::Elements>(&*v)) out.insert(out.end(), list->begin(), list->end());
  };
  if (count <= 0) return out;
  // Two ranges would overlap here and list children twice. With n = 10, 15 children are fetched in
  // one go, while 50 are fetched as 0 to 9 and 40 to 49.
  if (2 * n >= count) {
    fetch(0, count);
  } else {
    fetch(0, n);
    fetch(count - n, n);
  }
  return out;
}

// The root itself is tested as well, and the search ends once each wanted description has its
// element.
std::map<std::string, ax::Element> AXAccess::find(const ax::Element& root, const std::set<std::string>& wanted) {
  std::map<std::string, ax::Element> found;
  std::function<void(const ax::Element&, int)> go = [&](const ax::Element& element, int levelsLeft) {
    if (found.size() == wanted.size()) return;
    const std::string description = string(element, "AXDescription");
    // This test comes before the depth and pane checks, so a wanted element is found on the last
    // level, or when it is itself a skipped pane. A second element with a description already
    // found is not stored, but its children are still searched.
    if (wanted.contains(description) && !found.contains(description)) {
      found.emplace(description, element);
      return;
    }
    if (levelsLeft <= 0) return;
    if (skippedPanes().contains(description)) return;
    for (const auto& child : children(element)) go(child, levelsLeft - 1);
  };
  go(root, findDepth);
  return found;
}

// The visitor sees a child before its subtree is entered. A depth of 1 visits the direct children
// alone; the starting element is not visited.
void AXAccess::walk(const ax::Element& element, int depth, const Visitor& visitor) {
  for (const auto& child : children(element)) {
    const std::string role = string(child, "AXRole");
    const std::string description = string(child, "AXDescription");
    if (!visitor(child, role, description) && depth > 1) walk(child, depth - 1, visitor);
  }
}

std::optional<ax::Element> AXAccess::tracksWindow() {
  const auto pids = platform.runningApplications(logicBundleID);
  if (pids.empty()) return std::nullopt;
  const ax::Element app = platform.applicationElement(pids.front());
  // Set before the window reads below, which go through this same application element.
  platform.setMessagingTimeout(app, 1.5);
  auto isTracks = [&](const ax::Element& window) { return string(window, "AXTitle").ends_with(tracksSuffix); };
  for (const auto& window : elements(app, "AXWindows").value_or(ax::Elements{}))
    if (isTracks(window)) return window;
  // These are held to the same title test, so a dialog that has the focus is not taken for the
  // Tracks window.
  for (const char* fallback : {"AXMainWindow", "AXFocusedWindow"}) {
    if (auto window = element(app, fallback); window && isTracks(*window)) return window;
  }
  return std::nullopt;
}

}  // namespace kestrova
