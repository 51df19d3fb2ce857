/*
 * Keeps pairing codes, announcements and rate windows in this process's own tables, for a node
 * without Redis. Each operation calls its callback before it returns. Expired entries are treated
 * as gone when they are looked at, but are swept out only when a table is full and a new entry
 * needs room.
 */
#include "relay_service/memory_store.h"

#include "relay_service/names.h"

#include <algorithm>

namespace kestrova::relay_service {

std::string MemoryStore::codeName(const std::string& code) const { return sha256Hex(code); }

void MemoryStore::putCode(const std::string& codeName, const CodeEntry& entry, CodePut done) {
  const auto found = codes_.find(codeName);
  // A live code is never overwritten; an expired one under the same name is replaced below.
  if (found != codes_.end() && found->second.expires > clock_.now()) return done(true, false);
  if (found == codes_.end() && codes_.size() >= limits_.maxCodes) prune();
  // Full of live codes: answered as a clash, so the caller says there is no free code just now.
  if (found == codes_.end() && codes_.size() >= limits_.maxCodes) return done(true, false);
  CodeEntry stored = entry;
  // Remembers the running count of wrong codes, so that only those tried after this moment count
  // against the code.
  stored.wrongBefore = wrong_;
  codes_[codeName] = stored;
  done(true, true);
}

void MemoryStore::takeCode(const std::string& codeName, CodeTaken done) {
  const auto found = codes_.find(codeName);
  if (found == codes_.end()) return done(true, std::nullopt);
  const CodeEntry entry = found->second;
  // Erased before it is judged, so a code can be taken once whatever the outcome. With wrongBefore
  // at 500 and a limit of 2000, it is dead once wrong_ reaches 2500.
  codes_.erase(found);
  if (entry.expires <= clock_.now() || wrong_ - entry.wrongBefore >= limits_.wrongCodesPerCode)
    return done(true, std::nullopt);
  done(true, entry);
}

void MemoryStore::restoreCode(const std::string& codeName, const CodeEntry& entry) {
  // emplace leaves alone a code put under this name in the meantime, and the entry keeps its old
  // wrongBefore, so restoring does not reset its wrong tries.
  if (entry.expires > clock_.now() && codes_.size() < limits_.maxCodes) codes_.emplace(codeName, entry);
}

void MemoryStore::putAnnouncement(const std::string& channel, const Announcement& announcement, Done done) {
  // A known channel can renew its announcement even when the table is full; only newcomers are
  // refused.
  const bool known = announcements_.contains(channel);
  if (!known && announcements_.size() >= limits_.maxAnnouncements) prune();
  if (!known && announcements_.size() >= limits_.maxAnnouncements) return done(false);
  announcements_[channel] = announcement;
  done(true);
}

void MemoryStore::getAnnouncement(const std::string& channel, AnnouncementRead done) {
  const auto found = announcements_.find(channel);
  if (found == announcements_.end() || found->second.at + limits_.announcementLife <= clock_.now())
    return done(true, std::nullopt);
  done(true, found->second);
}

// All or nothing: the first pass checks every bucket, and uses are counted only if all have room,
// so a refused request uses up no allowance.
void MemoryStore::take(const std::vector<Bucket>& buckets, std::chrono::seconds window, Taken done) {
  const TimePoint now = clock_.now();
  std::chrono::seconds wait{0};
  std::vector<Window*> counted;
  for (const Bucket& bucket : buckets) {
    auto found = windows_.find(bucket.name);
    if (found == windows_.end()) {
      if (windows_.size() >= limits_.maxTrackedAddresses) prune();
      // Full of live windows: a newcomer waits until they pass rather than going uncounted.
      if (windows_.size() >= limits_.maxTrackedAddresses) return done(true, window);
      found = windows_.emplace(bucket.name, Window{now, window, 0}).first;
    }
    Window& w = found->second;
    if (w.start + w.length <= now) w = {now, window, 0};
    // The longest wait among the full buckets wins, rounded up: 17.5 s left becomes 18 s. It is at
    // least 1 s because zero means allowed.
    if (w.used >= bucket.allowed)
      wait = std::max(
          wait, std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(w.start + w.length - now)));
    counted.push_back(&w);
  }
  if (wait.count() > 0) return done(true, wait);
  for (Window* w : counted) ++w->used;
  done(true, std::chrono::seconds(0));
}

void MemoryStore::giveBack(const std::vector<Bucket>& buckets) {
  for (const Bucket& bucket : buckets) {
    // The window may have been pruned or begun anew since the take, so a missing one is skipped
    // and the count stops at zero.
    if (const auto found = windows_.find(bucket.name); found != windows_.end() && found->second.used > 0)
      --found->second.used;
  }
}

void MemoryStore::prune() {
  const TimePoint now = clock_.now();
  std::erase_if(windows_, [&](const auto& item) { return item.second.start + item.second.length <= now; });
  std::erase_if(codes_, [&](const auto& item) { return item.second.expires <= now; });
  std::erase_if(announcements_, [&](const auto& item) { return item.second.at + limits_.announcementLife <= now; });
}

}  // namespace kestrova::relay_service
