#include "platform/linux/avahi_advertiser.h"

#include "platform/linux/glib_pump.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-glib/glib-watch.h>

#include <glib.h>

#include <cctype>

namespace kestrova {

struct AvahiCallbacks {
  static void client(AvahiClient* client, AvahiClientState state, void* self) {
    static_cast<AvahiAdvertiser*>(self)->clientChanged(client, state);
  }
  static void group(AvahiEntryGroup* group, AvahiEntryGroupState state, void* self) {
    static_cast<AvahiAdvertiser*>(self)->groupChanged(group, state);
  }
};

namespace {

// Names taken by others on this daemon are refused at once; give up after this many in a row.
constexpr int maxRenames = 50;

std::string notAnnounced(int error) {
  // Without a system bus the library reports the daemon as not running, which would mislead.
  if (error == AVAHI_ERR_NO_DAEMON) return "Not announced on the local network: the system bus cannot be reached.";
  std::string reason = avahi_strerror(error);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return "Not announced on the local network: " + reason + ".";
}

}  // namespace

AvahiAdvertiser::AvahiAdvertiser(Notice notice) : notice_(std::move(notice)) {}

AvahiAdvertiser::~AvahiAdvertiser() {
  disconnect();
  if (poll_) avahi_glib_poll_free(poll_);
}

void AvahiAdvertiser::say(const std::string& line) {
  if (notice_) notice_(line);
}

void AvahiAdvertiser::publish(const std::string& name, std::vector<AdvertisedService> services) {
  wanted_ = name;
  name_ = name;
  services_ = std::move(services);
  if (group_) avahi_entry_group_reset(group_);
  established_.clear();
  if (!client_ && !failed_) {
    connect();
  } else if (client_ && avahi_client_get_state(client_) == AVAHI_CLIENT_S_RUNNING) {
    addServices();
  }
  GlibPump::wake();
}

void AvahiAdvertiser::withdraw() {
  services_.clear();
  established_.clear();
  if (group_) avahi_entry_group_reset(group_);
}

void AvahiAdvertiser::connect() {
  if (!poll_) poll_ = avahi_glib_poll_new(nullptr, G_PRIORITY_DEFAULT);
  int error = 0;
  // NO_FAIL: without a daemon the client waits for one to appear on the bus instead of failing.
  AvahiClient* client =
      avahi_client_new(avahi_glib_poll_get(poll_), AVAHI_CLIENT_NO_FAIL, AvahiCallbacks::client, this, &error);
  if (!client) {
    failed_ = true;
    say(notAnnounced(error));
    return;
  }
  client_ = client;
}

void AvahiAdvertiser::disconnect() {
  // Freeing the client frees its entry group, and the daemon withdraws what the group held.
  if (client_) avahi_client_free(client_);
  client_ = nullptr;
  group_ = nullptr;
}

void AvahiAdvertiser::clientChanged(AvahiClient* client, int state) {
  // The first call may come from inside avahi_client_new, before it returned the client.
  client_ = client;
  switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
      addServices();
      break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
      // The daemon's host name is changing: its records go, ours are added again once it runs.
      established_.clear();
      if (group_) avahi_entry_group_reset(group_);
      break;
    case AVAHI_CLIENT_CONNECTING:
      if (!saidWaiting_) {
        saidWaiting_ = true;
        say("No avahi-daemon runs: not announced on the local network until one starts.");
      }
      break;
    case AVAHI_CLIENT_FAILURE:
      if (avahi_client_errno(client) == AVAHI_ERR_DISCONNECTED) {
        // The daemon went away: a new client waits for its return (the library frees the old one's group with it).
        established_.clear();
        avahi_client_free(client);
        client_ = nullptr;
        group_ = nullptr;
        connect();
      } else {
        failed_ = true;
        say(notAnnounced(avahi_client_errno(client)));
      }
      break;
    default:
      break;
  }
}

void AvahiAdvertiser::takeNextName() {
  char* next = avahi_alternative_service_name(name_.c_str());
  name_ = next;
  avahi_free(next);
}

void AvahiAdvertiser::addServices() {
  if (!client_ || services_.empty()) return;
  if (!group_) {
    group_ = avahi_entry_group_new(client_, AvahiCallbacks::group, this);
    if (!group_) {
      say(notAnnounced(avahi_client_errno(client_)));
      return;
    }
  }
  if (!avahi_entry_group_is_empty(group_)) return;
  for (int attempt = 0; attempt <= maxRenames; ++attempt) {
    int error = AVAHI_OK;
    for (const AdvertisedService& service : services_) {
      AvahiStringList* txt = nullptr;
      for (auto it = service.txt.rbegin(); it != service.txt.rend(); ++it)
        txt = avahi_string_list_add(txt, it->c_str());
      error = avahi_entry_group_add_service_strlst(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                                   name_.c_str(), service.type.c_str(), nullptr, nullptr, service.port,
                                                   txt);
      avahi_string_list_free(txt);
      if (error != AVAHI_OK) break;
    }
    if (error == AVAHI_ERR_COLLISION) {
      avahi_entry_group_reset(group_);
      takeNextName();
      continue;
    }
    if (error == AVAHI_OK) error = avahi_entry_group_commit(group_);
    if (error != AVAHI_OK) {
      avahi_entry_group_reset(group_);
      say(notAnnounced(error));
    }
    return;
  }
  avahi_entry_group_reset(group_);
  say("Not announced on the local network: the name \"" + wanted_ + "\" and its alternatives are all taken.");
}

void AvahiAdvertiser::groupChanged(AvahiEntryGroup* group, int state) {
  if (group != group_ && group_) return;
  switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
      established_ = name_;
      if (name_ != wanted_) say("On the local network as \"" + name_ + "\": \"" + wanted_ + "\" is taken.");
      break;
    case AVAHI_ENTRY_GROUP_COLLISION:
      // Another host answers for the name.
      established_.clear();
      avahi_entry_group_reset(group);
      takeNextName();
      addServices();
      break;
    case AVAHI_ENTRY_GROUP_FAILURE:
      say(notAnnounced(avahi_client_errno(avahi_entry_group_get_client(group))));
      break;
    default:
      break;
  }
}

}  // namespace kestrova
