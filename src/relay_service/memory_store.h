/*
 * Keeps codes, announcements and request windows in hash maps inside the process, so they end with
 * it and no other node sees them. Results reach the caller through the `done` callbacks of the
 * Store interface, and a wrong code only raises a counter. The class has no mutex among its
 * members, so calls from several threads need ordering outside it.
 */
#pragma once
// The embedded store of a single node: plain maps, entries judged against the service clock.

#include "relay_service/limits.h"
#include "relay_service/store.h"

#include <chrono>
#include <unordered_map>

namespace kestrova::relay_service {

class MemoryStore final : public Store {
 public:
  MemoryStore(const Clock& clock, const Limits& limits) : clock_(clock), limits_(limits) {}

  std::string codeName(const std::string& code) const override;
  void putCode(const std::string& codeName, const CodeEntry& entry, CodePut done) override;
  void takeCode(const std::string& codeName, CodeTaken done) override;
  void restoreCode(const std::string& codeName, const CodeEntry& entry) override;
  void putAnnouncement(const std::string& channel, const Announcement& announcement, Done done) override;
  void getAnnouncement(const std::string& channel, AnnouncementRead done) override;
  void wrongCode() override { ++wrong_; }
  void take(const std::vector<Bucket>& buckets, std::chrono::seconds window, Taken done) override;
  void giveBack(const std::vector<Bucket>& buckets) override;

  // Drops expired entries, so memory stays bounded by what is live.
  void prune();
  std::size_t codes() const { return codes_.size(); }

 private:
  // take() is given its window length per call and prune() is given none, so each window carries
  // its own.
  struct Window {
    TimePoint start;
    std::chrono::seconds length{0};
    int used = 0;
  };

  // Held by reference, not copied: the clock and the limits must outlive the store.
  const Clock& clock_;
  const Limits& limits_;
  long long wrong_ = 0;
  std::unordered_map<std::string, CodeEntry> codes_;
  std::unordered_map<std::string, Announcement> announcements_;
  std::unordered_map<std::string, Window> windows_;
};

}  // namespace kestrova::relay_service
