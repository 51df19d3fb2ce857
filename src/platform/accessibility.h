#pragma once
// The accessibility service through which the DAW's window is read and driven: attribute reads (single,
// counted, ranged, several at once), attribute writes, actions, the trust check, the application element of
// a process and its messaging timeout. Every failure is an absent result; callers fall back, never raise.
// Calls may come from any thread (the reader's worker and the loop); backends must allow that.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrova {

namespace ax {

struct Point {
  double x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

struct Size {
  double width = 0, height = 0;
  bool operator==(const Size&) const = default;
};

// What a batched read puts in place of an attribute that failed.
struct ErrorValue {
  int code = 0;
  bool operator==(const ErrorValue&) const = default;
};

// A reference to one user-interface element; the backend decides what it holds. Equal when it refers to the
// same backend object.
class Element {
 public:
  Element() = default;
  explicit Element(std::shared_ptr<const void> handle) : handle_(std::move(handle)) {}
  explicit operator bool() const { return handle_ != nullptr; }
  const std::shared_ptr<const void>& handle() const { return handle_; }
  bool operator==(const Element& other) const { return handle_ == other.handle_; }

 private:
  std::shared_ptr<const void> handle_;
};

using Elements = std::vector<Element>;
// Numbers are doubles whatever their width on the wire; booleans stay booleans.
using Value = std::variant<std::string, double, bool, Element, Elements, Point, Size, ErrorValue>;

}  // namespace ax

class Accessibility {
 public:
  virtual ~Accessibility() = default;

  // Whether the user allowed this program to read and drive other applications.
  virtual bool isProcessTrusted() = 0;
  // Process identifiers of the running applications with this bundle identifier, in the system's order.
  virtual std::vector<long> runningApplications(std::string_view bundleID) = 0;
  // The root element of a process's tree.
  virtual ax::Element applicationElement(long pid) = 0;
  // Calls on `element` give up after `seconds` instead of waiting on a busy application.
  virtual bool setMessagingTimeout(const ax::Element& element, double seconds) = 0;

  virtual std::optional<ax::Value> copyAttributeValue(const ax::Element& element, std::string_view attribute) = 0;
  virtual std::optional<long> attributeValueCount(const ax::Element& element, std::string_view attribute) = 0;
  // Positions index … index + count − 1 of a list attribute.
  virtual std::optional<ax::Value> copyAttributeValues(const ax::Element& element, std::string_view attribute,
                                                       long index, long count) = 0;
  // One value per name, in order; a name that failed gives an ErrorValue in its place.
  virtual std::optional<std::vector<ax::Value>> copyMultipleAttributeValues(
      const ax::Element& element, const std::vector<std::string>& attributes) = 0;
  virtual bool setAttributeValue(const ax::Element& element, std::string_view attribute, const ax::Value& value) = 0;
  virtual bool performAction(const ax::Element& element, std::string_view action) = 0;
};

}  // namespace kestrova
