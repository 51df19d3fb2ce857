#pragma once
// Typed reads of the DAW's element tree that never fail loudly (a failed read is the empty value of its type),
// batched and ranged reads, the two bounded searches, and the search for the Tracks window.

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/accessibility.h"
#include "reader/logic_ax.h"

namespace kestrova {

class AXAccess {
 public:
  using Rect = LogicAX::Rect;
  using Visitor = std::function<bool(const ax::Element&, const std::string& role, const std::string& description)>;

  static constexpr std::string_view logicBundleID = "com.apple.logic10";
  static constexpr std::string_view tracksSuffix = " - Tracks";
  static constexpr int findDepth = 9;
  static const std::set<std::string, std::less<>>& skippedPanes();

  explicit AXAccess(Accessibility& platform) : platform(platform) {}

  std::optional<ax::Value> value(const ax::Element& element, std::string_view attribute);
  // Empty when the read fails or the value is not text.
  std::string string(const ax::Element& element, std::string_view attribute);
  std::optional<double> number(const ax::Element& element, std::string_view attribute);
  std::optional<bool> boolean(const ax::Element& element, std::string_view attribute);
  std::optional<ax::Element> element(const ax::Element& element, std::string_view attribute);
  std::optional<ax::Elements> elements(const ax::Element& element, std::string_view attribute);
  ax::Elements children(const ax::Element& element);

  // A rectangle from values read for AXPosition and AXSize; absent unless both are there and of their types.
  static std::optional<Rect> rect(const std::optional<ax::Value>& position, const std::optional<ax::Value>& size);
  std::optional<Rect> frame(const ax::Element& element);
  // One batched read; when it fails or answers with the wrong count, one read per name.
  std::vector<std::optional<ax::Value>> values(const ax::Element& element, const std::vector<std::string>& names);
  // The first n and the last n children, without fetching those between.
  ax::Elements endChildren(const ax::Element& element, long n);
  // Depth-first search for elements described by one of `wanted`: nine levels, never into the skipped panes,
  // never below a found element; the first found in child order wins.
  std::map<std::string, ax::Element> find(const ax::Element& root, const std::set<std::string>& wanted);
  // Visits descendants `depth` levels down; the visitor returns true to keep out of that child's subtree.
  void walk(const ax::Element& element, int depth, const Visitor& visitor);
  // The DAW's window whose title ends with " - Tracks", from its window list or else its main or focused
  // window. A fresh application element each time, so a restarted DAW is found again.
  std::optional<ax::Element> tracksWindow();

  Accessibility& platform;
};

}  // namespace kestrova
