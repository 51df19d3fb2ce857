#pragma once
// What nodes say to each other on the bus, sealed under the cluster's bus key. A message is a line of clear JSON
// (its header: the origin node, its number from that node, when it was sent, and what it is about, such as the
// request id and the computer's channel) and the sealed body. The bus channel it was published on (which names
// its recipient) and the whole header are bound to the body, so nothing can be moved to another request,
// channel or node, or altered; a message is accepted once, from a node that numbers its messages upwards, and
// only while it is fresh.

#include "relay_service/clock.h"
#include "relay_service/cluster_keys.h"

#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kestrova::relay_service {

class BusSeal {
 public:
  // How far a message's time may be from ours: the nodes' clocks must agree within this.
  static constexpr std::chrono::seconds kFreshness{60};

  BusSeal(const ClusterKeys& keys, std::string node, const Clock& clock)
      : keys_(keys), node_(std::move(node)), clock_(clock) {}

  // The message for `busChannel`; nothing when it cannot be sealed (no random bytes).
  std::optional<std::string> seal(const std::string& busChannel, boost::json::object header, std::string_view body);

  struct Opened {
    boost::json::object header;  // with "o", the origin node
    std::string body;
  };
  // Nothing for a message that was not sealed by a node of the cluster for this bus channel, was altered, comes
  // again, or is stale.
  std::optional<Opened> open(const std::string& busChannel, std::string_view message);

  // Forgets the origins that have been quiet for longer than a message stays fresh.
  void prune();

 private:
  struct Origin {
    std::int64_t last = 0;   // the highest number accepted from it
    std::uint64_t seen = 0;  // bit i: last - i was accepted
    TimePoint heard;
  };

  const ClusterKeys& keys_;
  std::string node_;
  const Clock& clock_;
  std::int64_t sent_ = 0;
  std::unordered_map<std::string, Origin> origins_;
};

}  // namespace kestrova::relay_service
