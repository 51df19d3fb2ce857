#pragma once
// DNS-SD through the avahi-daemon (libavahi-client). The client's D-Bus traffic runs in GLib's default context, which
// the GLib pump serves on the loop thread, so every callback below arrives there.
//
// Without a daemon it says so once and waits, without polling, for one to appear on the bus; a daemon that restarts
// gets the services again. Without a system bus at all it says so once and does nothing more.

#include "platform/service_advertiser.h"

#include <functional>
#include <string>
#include <vector>

struct AvahiClient;
struct AvahiEntryGroup;
struct AvahiGLibPoll;

namespace kestrova {

class AvahiAdvertiser final : public ServiceAdvertiser {
 public:
  using Notice = std::function<void(const std::string&)>;

  // `notice` gets the lines a person should see: no daemon, a taken name.
  explicit AvahiAdvertiser(Notice notice);
  // Withdraws what is published.
  ~AvahiAdvertiser() override;
  AvahiAdvertiser(const AvahiAdvertiser&) = delete;
  AvahiAdvertiser& operator=(const AvahiAdvertiser&) = delete;

  void publish(const std::string& name, std::vector<AdvertisedService> services) override;
  void withdraw() override;

  // The name in use once the daemon has taken it; empty until then.
  const std::string& establishedName() const { return established_; }

 private:
  friend struct AvahiCallbacks;
  void clientChanged(AvahiClient* client, int state);
  void groupChanged(AvahiEntryGroup* group, int state);
  void connect();
  void disconnect();
  void addServices();
  void takeNextName();
  void say(const std::string& line);

  Notice notice_;
  AvahiGLibPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiEntryGroup* group_ = nullptr;
  std::string wanted_;  // the name asked for
  std::string name_;    // the name tried now (after renames)
  std::string established_;
  std::vector<AdvertisedService> services_;
  bool saidWaiting_ = false;
  bool failed_ = false;
};

}  // namespace kestrova
