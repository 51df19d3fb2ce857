/*
 * Keeps the entries of open connections together with two views derived from them: counts per
 * address and a set of evictable connections ordered by last activity. Changes to an entry that
 * affect a view take it out under its old state and put it back under the new one. Connections
 * leave through release, either from their ticket or from closeEntry, which eviction and sweep
 * use.
 */
#include "relay_service/connection_table.h"

#include <cstdio>
#include <vector>

namespace kestrova::relay_service {

std::string addressKey(const boost::asio::ip::address& address) {
  if (address.is_v4()) return address.to_string();
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  // One subscriber usually holds a whole /64, so that is what counts as one address.
  const auto bytes = v6.to_bytes();
  char text[48];
  // 2001:db8:1:2::5 becomes "2001:0db8:0001:0002::/64". Groups keep their leading zeros, so the
  // result is 24 characters and fits the buffer.
  std::snprintf(text, sizeof text, "%02x%02x:%02x%02x:%02x%02x:%02x%02x::/64", bytes[0], bytes[1], bytes[2], bytes[3],
                bytes[4], bytes[5], bytes[6], bytes[7]);
  return text;
}

TimePoint ConnectionTable::deadlineFor(Phase phase, TimePoint now) const {
  switch (phase) {
    case Phase::fresh:
    case Phase::waiting:
      return now + limits_.headTimeout;
    case Phase::computer:
      return now + limits_.idleTimeout;
    case Phase::busy:
      break;
  }
  // A busy connection has no deadline of its own here, though sweep can still close it for a
  // stalled write.
  return TimePoint::max();
}

void ConnectionTable::count(const Entry& entry, int sign) {
  if (entry.key.empty()) return;  // a trusted proxy: not held to the caps of one address
  Counts& c = perAddress_[entry.key];
  // The counters are unsigned, and adding -1 wraps round to a subtraction. Each -1 must therefore
  // match an earlier +1 made with the same key and phase.
  c.total += sign;
  if (entry.phase == Phase::fresh) c.unfinished += sign;
  if (c.total == 0) perAddress_.erase(entry.key);
}

ConnectionTable::Admission ConnectionTable::admit(const std::string& key, std::function<void()> close, TimePoint now,
                                                  Id& id) {
  id = 0;
  // An empty key is never counted, so it finds nothing here and skips both caps. The caps come
  // before eviction, so a newcomer refused by them costs nobody a place.
  if (const auto found = perAddress_.find(key); found != perAddress_.end()) {
    if (found->second.total >= limits_.maxPerAddress) return Admission::refusedPerAddress;
    if (found->second.unfinished >= limits_.maxUnfinishedPerAddress) return Admission::refusedUnfinished;
  }
  if (entries_.size() >= capacity_) {
    // Room goes to the newcomer at the cost of whoever has waited longest without doing anything for a watch.
    if (evictable_.empty()) return Admission::refusedFull;
    ++evicted_;
    closeEntry(evictable_.begin()->second);
  }
  // Ids start at 1 and are not reused, so a late call with an old id finds nothing; 0 means not
  // admitted.
  id = ++nextId_;
  Entry entry{key, Phase::fresh, true, deadlineFor(Phase::fresh, now), now, std::nullopt, std::move(close)};
  count(entry, +1);
  index(id, entry);
  entries_.emplace(id, std::move(entry));
  return Admission::admitted;
}

void ConnectionTable::setPhase(Id id, Phase phase, TimePoint now) {
  const auto found = entries_.find(id);
  if (found == entries_.end()) return;
  count(found->second, -1);
  // The set is keyed by lastActive and id, so this must run before either lastActive or the phase
  // changes, or the old pair would stay behind.
  unindex(id, found->second);
  found->second.phase = phase;
  found->second.deadline = deadlineFor(phase, now);
  found->second.lastActive = now;
  count(found->second, +1);
  index(id, found->second);
}

void ConnectionTable::heard(Id id, TimePoint now) {
  const auto found = entries_.find(id);
  if (found == entries_.end()) return;
  unindex(id, found->second);
  found->second.lastActive = now;
  index(id, found->second);
  // Other phases keep their deadline, so hearing from a connection does not stretch its handshake
  // or head timeout.
  if (found->second.phase == Phase::computer) found->second.deadline = deadlineFor(Phase::computer, now);
}

void ConnectionTable::used(Id id) {
  if (const auto found = entries_.find(id); found != entries_.end()) {
    // It is not indexed again: once no longer anonymous, it cannot be evicted.
    unindex(id, found->second);
    found->second.anonymous = false;
  }
}

void ConnectionTable::writing(Id id, bool started, TimePoint now) {
  const auto found = entries_.find(id);
  if (found == entries_.end()) return;
  unindex(id, found->second);
  if (started) {
    // Each start sets a new deadline, so a computer's queued messages are timed one by one.
    found->second.writeDeadline = now + limits_.writeTimeout;
  } else {
    found->second.writeDeadline.reset();
  }
  index(id, found->second);
}

void ConnectionTable::rebind(Id id, std::function<void()> close) {
  if (const auto found = entries_.find(id); found != entries_.end()) found->second.close = std::move(close);
}

void ConnectionTable::release(Id id) {
  const auto found = entries_.find(id);
  if (found == entries_.end()) return;
  count(found->second, -1);
  unindex(id, found->second);
  entries_.erase(found);
}

void ConnectionTable::closeEntry(Id id) {
  const auto found = entries_.find(id);
  if (found == entries_.end()) return;
  auto close = std::move(found->second.close);
  // The entry goes before the callback runs, so a release made by the closing connection finds
  // nothing and counts are not lowered twice.
  release(id);
  if (close) close();
}

std::size_t ConnectionTable::sweep(TimePoint now) {
  // Ids are gathered first because closing erases from the map being walked.
  std::vector<Id> late;
  for (const auto& [id, entry] : entries_) {
    if (entry.deadline <= now || (entry.writeDeadline && *entry.writeDeadline <= now)) late.push_back(id);
  }
  for (Id id : late) closeEntry(id);
  return late.size();
}

}  // namespace kestrova::relay_service
