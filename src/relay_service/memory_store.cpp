#include "relay_service/memory_store.h"

namespace kestrova::relay_service {

void MemoryStore::putCode(const std::string& codeName, const CodeEntry& entry, CodePut done) {
  const auto found = codes_.find(codeName);
  if (found != codes_.end() && found->second.expires > clock_.now()) return done(true, false);
  if (found == codes_.end() && codes_.size() >= maxCodes_) prune();
  // Full of live codes: answered as a clash, so the caller says there is no free code just now.
  if (found == codes_.end() && codes_.size() >= maxCodes_) return done(true, false);
  codes_[codeName] = entry;
  done(true, true);
}

void MemoryStore::takeCode(const std::string& codeName, CodeTaken done) {
  const auto found = codes_.find(codeName);
  if (found == codes_.end()) return done(true, std::nullopt);
  const CodeEntry entry = found->second;
  codes_.erase(found);
  if (entry.expires <= clock_.now()) return done(true, std::nullopt);
  done(true, entry);
}

void MemoryStore::restoreCode(const std::string& codeName, const CodeEntry& entry) {
  if (entry.expires > clock_.now() && codes_.size() < maxCodes_) codes_.emplace(codeName, entry);
}

void MemoryStore::putAnnouncement(const std::string& channel, const Announcement& announcement, Done done) {
  const bool known = announcements_.contains(channel);
  if (!known && announcements_.size() >= maxAnnouncements_) prune();
  if (!known && announcements_.size() >= maxAnnouncements_) return done(false);
  announcements_[channel] = announcement;
  done(true);
}

void MemoryStore::getAnnouncement(const std::string& channel, AnnouncementRead done) {
  const auto found = announcements_.find(channel);
  if (found == announcements_.end() || found->second.at + announcementLife_ <= clock_.now())
    return done(true, std::nullopt);
  done(true, found->second);
}

void MemoryStore::takeGuess(const std::string& address, GuessTaken done) {
  done(true, guesses_.take(address, clock_.now()));
}

void MemoryStore::prune() {
  const TimePoint now = clock_.now();
  guesses_.prune(now);
  std::erase_if(codes_, [&](const auto& item) { return item.second.expires <= now; });
  std::erase_if(announcements_, [&](const auto& item) { return item.second.at + announcementLife_ <= now; });
}

}  // namespace kestrova::relay_service
