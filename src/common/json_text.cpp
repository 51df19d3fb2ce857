/*
 * Turns a Boost.JSON value into text, either packed tight or indented for reading. Both entry
 * points first walk the whole document to rule out non-finite numbers, then recurse through it,
 * appending to one string that is passed down by reference. The two writers handle objects and
 * arrays themselves and share one routine for scalars, so a number reads the same in both forms.
 */
#include "common/json_text.h"

#include "common/float_text.h"

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace kestrova {

namespace {

// JSON has no spelling for NaN or infinity; a document holding one cannot be written.
bool writable(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::double_:
      return std::isfinite(v.get_double());
    case boost::json::kind::array:
      return std::all_of(v.get_array().begin(), v.get_array().end(), writable);
    case boost::json::kind::object:
      return std::all_of(v.get_object().begin(), v.get_object().end(),
                         [](const auto& member) { return writable(member.value()); });
    default:
      return true;
  }
}

// Numbers as people and most JSON readers expect them: 120 rather than 1.2E2, 8.938 rather than 8.938E0.
void writeScalar(const boost::json::value& v, std::string& out) {
  if (!v.is_double()) {
    out += boost::json::serialize(v);
    return;
  }
  const double x = v.get_double();
  char buffer[64];
  std::to_chars_result written;
  // The bound is tested before the cast, which keeps the value well inside long long. 120.0 comes
  // out as 120, and -0.0 as plain 0, losing its sign.
  if (x == std::trunc(x) && std::fabs(x) < 1e15) {
    written = std::to_chars(buffer, buffer + sizeof buffer, static_cast<long long>(x));
  } else {
    written = writeDouble(buffer, buffer + sizeof buffer, x);
  }
  out.append(buffer, written.ptr);
}

void writeCompact(const boost::json::value& v, std::string& out) {
  switch (v.kind()) {
    case boost::json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& member : v.get_object()) {
        if (!first) out += ',';
        first = false;
        // Keys go through the library's serializer as strings, which adds the quotes and escapes.
        out += boost::json::serialize(boost::json::string(member.key()));
        out += ':';
        writeCompact(member.value(), out);
      }
      out += '}';
      return;
    }
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& element : v.get_array()) {
        if (!first) out += ',';
        first = false;
        writeCompact(element, out);
      }
      out += ']';
      return;
    }
    default:
      writeScalar(v, out);
  }
}

// The caller has already indented the line this value starts on, so only children and the closing
// bracket are indented here, and no newline follows the value. At depth 0, {"b":1,"a":[]} gives
// four lines: {, then "a" : [], and "b" : 1 indented by two spaces, then }.
void writePretty(const boost::json::value& v, std::string& out, int depth) {
  const auto indent = [&](int d) { out.append(static_cast<std::size_t>(d) * 2, ' '); };
  switch (v.kind()) {
    case boost::json::kind::object: {
      const auto& object = v.get_object();
      if (object.empty()) {
        out += "{}";
        return;
      }
      // Sorting pointers leaves the const document in its own order and copies no values.
      std::vector<const boost::json::key_value_pair*> members;
      for (const auto& member : object) members.push_back(&member);
      std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
      out += "{\n";
      for (std::size_t i = 0; i < members.size(); ++i) {
        indent(depth + 1);
        out += boost::json::serialize(boost::json::string(members[i]->key()));
        out += " : ";
        writePretty(members[i]->value(), out, depth + 1);
        out += i + 1 < members.size() ? ",\n" : "\n";
      }
      indent(depth);
      out += "}";
      return;
    }
    case boost::json::kind::array: {
      const auto& array = v.get_array();
      if (array.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      for (std::size_t i = 0; i < array.size(); ++i) {
        indent(depth + 1);
        writePretty(array[i], out, depth + 1);
        out += i + 1 < array.size() ? ",\n" : "\n";
      }
      indent(depth);
      out += "]";
      return;
    }
    default:
      writeScalar(v, out);
  }
}

}  // namespace

std::string jsonCompact(const boost::json::value& document) {
  // Checked before writing starts, so one NaN deep inside replaces the entire document, never just
  // its own member.
  if (!writable(document)) return "{}";
  std::string out;
  writeCompact(document, out);
  return out;
}

std::string jsonPrettySorted(const boost::json::value& document) {
  if (!writable(document)) return {};
  std::string out;
  writePretty(document, out, 0);
  return out;
}

}  // namespace kestrova
