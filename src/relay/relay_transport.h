#pragma once
// What the relay client needs from the network, kept apart from its logic so that the logic (timers, back-off,
// replies, stale connections) runs on simulated time against a fake, and the real connection is Beast on the
// loop's io_context. Every callback runs on the loop thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kestrova {

// One WebSocket connection (the relay's "task").
class RelaySocket {
 public:
  struct Events {
    std::function<void()> opened;
    std::function<void(std::string text)> text;
    std::function<void()> data;    // a binary message
    std::function<void()> failed;  // could not connect, closed by the peer, or a read failed; nothing follows
    std::function<void()> pong;    // the answer to ping()
  };

  virtual ~RelaySocket() = default;
  // Sends one text message; `done` (optional) learns whether it was written. Messages go out in order; sent
  // before the connection opens, they wait for it.
  virtual void send(std::string text, std::function<void(bool ok)> done = {}) = 0;
  // Sends a WebSocket ping; the relay's pong comes as events.pong.
  virtual void ping() = 0;
  // Closes with 1001 (going away). No events follow.
  virtual void cancel() = 0;
};

// A POST under way.
class RelayPost {
 public:
  virtual ~RelayPost() = default;
  // Abandons it: its completion is not called.
  virtual void cancel() = 0;
};

class RelayTransport {
 public:
  virtual ~RelayTransport() = default;

  // Why this transport cannot be used (for example an extra CA file that cannot be read); empty when it can.
  virtual std::string problem() const { return {}; }
  // Starts connecting to a ws:// or wss:// URL. Events come only after this returns.
  virtual std::shared_ptr<RelaySocket> open(const std::string& url, RelaySocket::Events events) = 0;
  // POSTs `body` as application/json. `done` gets the response body whatever the status, or nothing when no
  // response came; it is called once, after this returns, unless the post is cancelled.
  virtual std::shared_ptr<RelayPost> post(const std::string& url, std::string body,
                                          std::function<void(std::optional<std::string> response)> done) = 0;
};

}  // namespace kestrova
