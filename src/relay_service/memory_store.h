#pragma once
// The embedded store of a single node: plain maps, entries judged against the service clock.

#include "relay_service/limits.h"
#include "relay_service/rate_limiter.h"
#include "relay_service/store.h"

#include <chrono>
#include <unordered_map>

namespace kestrova::relay_service {

class MemoryStore final : public Store {
 public:
  MemoryStore(const Clock& clock, const Limits& limits)
      : clock_(clock),
        announcementLife_(limits.announcementLife),
        maxCodes_(limits.maxCodes),
        maxAnnouncements_(limits.maxAnnouncements),
        guesses_(limits.wrongCodes, limits.wrongCodeWindow, limits.maxTrackedAddresses) {}

  void putCode(const std::string& codeName, const CodeEntry& entry, CodePut done) override;
  void takeCode(const std::string& codeName, CodeTaken done) override;
  void restoreCode(const std::string& codeName, const CodeEntry& entry) override;
  void putAnnouncement(const std::string& channel, const Announcement& announcement, Done done) override;
  void getAnnouncement(const std::string& channel, AnnouncementRead done) override;
  void takeGuess(const std::string& address, GuessTaken done) override;
  void returnGuess(const std::string& address) override { guesses_.giveBack(address); }

  // Drops expired entries, so memory stays bounded by what is live.
  void prune();
  std::size_t codes() const { return codes_.size(); }

 private:
  const Clock& clock_;
  std::chrono::minutes announcementLife_;
  std::size_t maxCodes_;
  std::size_t maxAnnouncements_;
  std::unordered_map<std::string, CodeEntry> codes_;
  std::unordered_map<std::string, Announcement> announcements_;
  RateLimiter guesses_;
};

}  // namespace kestrova::relay_service
