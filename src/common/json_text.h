#pragma once
// Writing JSON documents for replies.

#include <boost/json/value.hpp>

#include <string>

namespace kestrova {

// Compact form (no white space). A document that cannot be written gives "{}".
std::string jsonCompact(const boost::json::value& document);
// Indented with object keys sorted, for people reading the debug document. "" when it cannot be written.
std::string jsonPrettySorted(const boost::json::value& document);

}  // namespace kestrova
