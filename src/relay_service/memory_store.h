#pragma once
// The embedded store of a single node: plain maps, entries judged against the service clock.

#include "relay_service/store.h"

#include <chrono>
#include <unordered_map>

namespace kestrova::relay_service {

class MemoryStore final : public Store {
 public:
  MemoryStore(const Clock& clock, std::chrono::minutes announcementLife)
      : clock_(clock), announcementLife_(announcementLife) {}

  void putCode(const std::string& codeName, const CodeEntry& entry, CodePut done) override;
  void takeCode(const std::string& codeName, CodeTaken done) override;
  void restoreCode(const std::string& codeName, const CodeEntry& entry) override;
  void putAnnouncement(const std::string& channel, const Announcement& announcement, Done done) override;
  void getAnnouncement(const std::string& channel, AnnouncementRead done) override;

  // Drops expired entries, so memory stays bounded by what is live.
  void prune();
  std::size_t codes() const { return codes_.size(); }

 private:
  const Clock& clock_;
  std::chrono::minutes announcementLife_;
  std::unordered_map<std::string, CodeEntry> codes_;
  std::unordered_map<std::string, Announcement> announcements_;
};

}  // namespace kestrova::relay_service
