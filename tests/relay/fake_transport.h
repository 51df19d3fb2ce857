#pragma once
// A relay transport in memory: tests see every socket the relay opens and every POST, and play the relay's part
// by firing socket events and answering posts. Completions go through the loop, as a network's would.

#include "relay/relay_transport.h"
#include "sim/sim_loop.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrova::test {

class FakeSocket final : public RelaySocket {
 public:
  explicit FakeSocket(SimLoop& loop) : loop_(loop) {}
  void send(std::string text, std::function<void(bool)> done) override {
    sent.push_back(std::move(text));
    if (!done) return;
    if (holdSends) {
      held.push_back(std::move(done));
    } else {
      loop_.post([done, ok = !failSends] { done(ok); });
    }
  }
  // Reports the outcome of the sends held so far.
  void completeSends(bool ok) {
    auto dones = std::move(held);
    held.clear();
    for (auto& done : dones) done(ok);
    loop_.runReady();
  }
  void cancel() override { ++cancels; }
  void ping() override { ++pings; }

  std::string url;
  Events events;
  std::vector<std::string> sent;
  int cancels = 0;
  int pings = 0;
  bool failSends = false;
  bool holdSends = false;  // keep send outcomes until completeSends()
  std::vector<std::function<void(bool)>> held;

 private:
  SimLoop& loop_;
};

class FakeTransport final : public RelayTransport {
 public:
  struct Call : RelayPost {
    std::string url;
    std::string body;
    std::function<void(std::optional<std::string>)> done;
    bool cancelled = false;
    void cancel() override { cancelled = true; }
  };

  explicit FakeTransport(SimLoop& loop) : loop_(loop) {}

  std::string problem() const override { return problemText; }
  std::shared_ptr<RelaySocket> open(const std::string& url, RelaySocket::Events events) override {
    auto socket = std::make_shared<FakeSocket>(loop_);
    socket->url = url;
    socket->events = std::move(events);
    sockets.push_back(socket);
    return socket;
  }
  std::shared_ptr<RelayPost> post(const std::string& url, std::string body,
                                  std::function<void(std::optional<std::string>)> done) override {
    auto call = std::make_shared<Call>();
    call->url = url;
    call->body = std::move(body);
    call->done = std::move(done);
    posts.push_back(call);
    return call;
  }

  // Answers a post as the relay would (nothing: no response at all).
  void answer(Call& call, std::optional<std::string> response) {
    loop_.post([&call, response] { call.done(response); });
    loop_.runReady();
  }
  std::vector<std::shared_ptr<Call>> postsTo(const std::string& suffix) const {
    std::vector<std::shared_ptr<Call>> found;
    for (const auto& call : posts) {
      if (call->url.ends_with(suffix)) found.push_back(call);
    }
    return found;
  }

  std::vector<std::shared_ptr<FakeSocket>> sockets;
  std::vector<std::shared_ptr<Call>> posts;
  std::string problemText;

 private:
  SimLoop& loop_;
};

}  // namespace kestrova::test
