#pragma once
// Which connections the node keeps. Every accepted socket is admitted here first: a cap per address (an IPv4
// address or an IPv6 /64), a smaller one for connections still in their handshake or first head, and a total,
// where the oldest idle anonymous connection makes room for a new one. The table also holds each connection's
// deadlines (head, idle computer, stalled write), judged on the service clock by sweep().

#include "relay_service/clock.h"
#include "relay_service/limits.h"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace kestrova::relay_service {

// The name under which an address is counted: IPv4 as it is, IPv6 by its /64.
std::string addressKey(const boost::asio::ip::address& address);

class ConnectionTable {
 public:
  using Id = std::uint64_t;
  enum class Phase {
    fresh,     // TLS handshake, first request head or WebSocket upgrade
    waiting,   // a kept-alive HTTP connection between requests
    busy,      // a watch request being answered; the hub's deadline covers it
    computer,  // an open computer WebSocket; closed when idle
  };
  enum class Admission { admitted, refusedPerAddress, refusedUnfinished, refusedFull };

  explicit ConnectionTable(const Limits& limits) : limits_(limits), capacity_(limits.maxConnections) {}

  void setCapacity(std::size_t total) { capacity_ = total; }
  std::size_t capacity() const { return capacity_; }

  // Admits a connection from `key`; when the node is full, the oldest idle anonymous connection is closed
  // first. `close` ends the connection (it is called at most once, and the entry is gone by then).
  Admission admit(const std::string& key, std::function<void()> close, TimePoint now, Id& id);
  void setPhase(Id id, Phase phase, TimePoint now);
  // The computer sent something: its idle deadline starts again.
  void heard(Id id, TimePoint now);
  // The connection carried a watch's request: it is no longer anonymous.
  void used(Id id);
  void writing(Id id, bool started, TimePoint now);
  void rebind(Id id, std::function<void()> close);
  void release(Id id);
  // Closes the connections whose deadline has passed; how many.
  std::size_t sweep(TimePoint now);

  std::size_t size() const { return entries_.size(); }
  std::size_t evicted() const { return evicted_; }

 private:
  struct Entry {
    std::string key;
    Phase phase = Phase::fresh;
    bool anonymous = true;
    TimePoint deadline;
    TimePoint lastActive;
    std::optional<TimePoint> writeDeadline;
    std::function<void()> close;
  };
  struct Counts {
    std::size_t total = 0;
    std::size_t unfinished = 0;
  };
  void count(const Entry& entry, int sign);
  // Whether the entry may be closed to make room: anonymous, idle and not being written to.
  static bool evictable(const Entry& entry) {
    return entry.anonymous && entry.phase != Phase::busy && !entry.writeDeadline;
  }
  // Every change to an entry goes between these, so that the evictable ones stay in order of their last activity.
  void unindex(Id id, const Entry& entry) {
    if (evictable(entry)) evictable_.erase({entry.lastActive, id});
  }
  void index(Id id, const Entry& entry) {
    if (evictable(entry)) evictable_.insert({entry.lastActive, id});
  }
  void closeEntry(Id id);
  TimePoint deadlineFor(Phase phase, TimePoint now) const;

  const Limits& limits_;
  std::size_t capacity_;
  std::unordered_map<Id, Entry> entries_;
  std::set<std::pair<TimePoint, Id>> evictable_;  // the oldest first: making room takes no search
  std::unordered_map<std::string, Counts> perAddress_;
  Id nextId_ = 0;
  std::size_t evicted_ = 0;
};

// A connection's place in the table, given back when the connection object goes.
class TableTicket {
 public:
  TableTicket() = default;
  TableTicket(std::weak_ptr<ConnectionTable> table, ConnectionTable::Id id) : table_(std::move(table)), id_(id) {}
  TableTicket(TableTicket&& other) noexcept : table_(std::move(other.table_)), id_(std::exchange(other.id_, 0)) {}
  TableTicket& operator=(TableTicket&&) = delete;
  TableTicket(const TableTicket&) = delete;
  ~TableTicket() {
    if (const auto table = table_.lock(); table && id_) table->release(id_);
  }
  // The table, while the service is alive and the connection is in it.
  ConnectionTable* table() const {
    const auto table = table_.lock();
    return table ? table.get() : nullptr;
  }
  ConnectionTable::Id id() const { return id_; }

 private:
  std::weak_ptr<ConnectionTable> table_;
  ConnectionTable::Id id_ = 0;
};

}  // namespace kestrova::relay_service
