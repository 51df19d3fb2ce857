#include "relay_service/bus_seal.h"

#include <boost/json.hpp>

namespace kestrova::relay_service {

namespace json = boost::json;

namespace {

// Origins remembered at most; only authenticated messages add one, so only nodes of the cluster count here.
constexpr std::size_t kMaxOrigins = 4096;

std::string bound(const std::string& busChannel, std::string_view header) {
  std::string text = "kestrova-relay bus v1\n";
  text += busChannel;
  text += '\n';
  text += header;
  return text;
}

std::optional<std::int64_t> integer(const json::object& object, std::string_view name) {
  const json::value* v = object.if_contains(name);
  if (v && v->is_int64()) return v->get_int64();
  return std::nullopt;
}

}  // namespace

std::optional<std::string> BusSeal::seal(const std::string& busChannel, json::object header, std::string_view body) {
  header["o"] = node_;
  header["s"] = ++sent_;
  header["t"] = epochMilliseconds(clock_.now());
  std::string message = json::serialize(header);  // JSON escapes line breaks: the header is one line
  const auto sealed = keys_.sealMessage(bound(busChannel, message), body);
  if (!sealed) return std::nullopt;
  message += '\n';
  message += *sealed;
  return message;
}

std::optional<BusSeal::Opened> BusSeal::open(const std::string& busChannel, std::string_view message) {
  const std::size_t newline = message.find('\n');
  if (newline == std::string_view::npos) return std::nullopt;
  const std::string_view headerText = message.substr(0, newline);
  auto body = keys_.openMessage(bound(busChannel, headerText), message.substr(newline + 1));
  if (!body) return std::nullopt;
  boost::system::error_code error;
  json::value header = json::parse(headerText, error);
  if (error || !header.is_object()) return std::nullopt;
  json::object& h = header.as_object();
  const json::value* origin = h.if_contains("o");
  const auto number = integer(h, "s");
  const auto sent = integer(h, "t");
  if (!origin || !origin->is_string() || !number || !sent) return std::nullopt;
  const TimePoint now = clock_.now();
  const TimePoint at = fromEpochMilliseconds(*sent);
  if (at + kFreshness < now || at > now + kFreshness) return std::nullopt;
  const std::string from(origin->get_string());
  auto found = origins_.find(from);
  if (found == origins_.end()) {
    if (origins_.size() >= kMaxOrigins) prune();
    if (origins_.size() >= kMaxOrigins) return std::nullopt;
    found = origins_.emplace(from, Origin{}).first;
  }
  // One node publishes on one connection, and Redis passes its messages on in that order; a window of the last
  // numbers still lets a few arrive out of order without letting any through twice.
  Origin& o = found->second;
  if (*number > o.last) {
    const std::int64_t shift = *number - o.last;
    o.seen = shift >= 64 ? 0 : o.seen << shift;
    o.seen |= 1;
    o.last = *number;
  } else {
    const std::int64_t back = o.last - *number;
    if (back >= 64 || (o.seen >> back) & 1) return std::nullopt;
    o.seen |= std::uint64_t{1} << back;
  }
  o.heard = now;
  return Opened{std::move(h), std::move(*body)};
}

void BusSeal::prune() {
  const TimePoint now = clock_.now();
  std::erase_if(origins_, [&](const auto& item) { return item.second.heard + 2 * kFreshness <= now; });
}

}  // namespace kestrova::relay_service
