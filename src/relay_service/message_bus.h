#pragma once
// Publish and subscribe between relay nodes, as the hub uses it: Redis when several nodes share the work.

#include <functional>
#include <optional>
#include <string>

namespace kestrova::relay_service {

class MessageBus {
 public:
  virtual ~MessageBus() = default;

  // Connected, with the subscriptions made.
  virtual bool up() const = 0;
  // Publishes; `done` gets the number of subscribers that heard it, or nothing when the bus is unavailable.
  virtual void publish(const std::string& channel, const std::string& message,
                       std::function<void(std::optional<long long>)> done) = 0;
  virtual void subscribe(const std::string& channel) = 0;
  virtual void unsubscribe(const std::string& channel) = 0;
  // The next number of a counter shared by every node (nothing when the bus is unavailable): an order of
  // events on different nodes that does not depend on their clocks.
  virtual void next(const std::string& counter, std::function<void(std::optional<long long>)> done) = 0;

  std::function<void(const std::string& channel, const std::string& message)> onMessage;
  // Called when the bus comes up (again) and when it goes down.
  std::function<void(bool up)> onState;
};

}  // namespace kestrova::relay_service
