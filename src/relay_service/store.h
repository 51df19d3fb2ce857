#pragma once
// Where pairing codes and announcements live: in memory on a single node, in Redis when nodes share them.
// Every operation answers through its callback on the loop thread; `ok` false means the storage is unavailable.

#include "relay_service/clock.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrova::relay_service {

struct CodeEntry {
  std::string channel;  // the computer's channel (hashed key)
  TimePoint expires;
  long long wrongBefore = 0;  // wrong codes tried anywhere before this one was made (filled in by the store)
};

// A count of uses within a window, such as the guesses of one address.
struct Bucket {
  std::string name;
  int allowed = 0;
};

struct Announcement {
  std::string name;
  std::string tz;
  TimePoint at;
};

class Store {
 public:
  using Done = std::function<void(bool ok)>;
  using CodePut = std::function<void(bool ok, bool stored)>;
  using CodeTaken = std::function<void(bool ok, std::optional<CodeEntry>)>;
  using AnnouncementRead = std::function<void(bool ok, std::optional<Announcement>)>;
  // `wait` zero: the use may go ahead (and is counted); otherwise how long to wait.
  using Taken = std::function<void(bool ok, std::chrono::seconds wait)>;

  virtual ~Store() = default;
  // The name a code is kept under: nothing a reader of the store could test a guess against.
  virtual std::string codeName(const std::string& code) const = 0;
  // Stores a code unless a live one of that name exists (`stored` false: make another).
  virtual void putCode(const std::string& codeName, const CodeEntry& entry, CodePut done) = 0;
  // Takes a code away, so that it works once. An expired code is no code, and neither is one against which too
  // many wrong codes have been tried (Limits::wrongCodesPerCode, counted from anywhere since it was made).
  virtual void takeCode(const std::string& codeName, CodeTaken done) = 0;
  // Puts back a code that could not be used (its computer was away), with its original expiry.
  virtual void restoreCode(const std::string& codeName, const CodeEntry& entry) = 0;
  virtual void putAnnouncement(const std::string& channel, const Announcement& announcement, Done done) = 0;
  virtual void getAnnouncement(const std::string& channel, AnnouncementRead done) = 0;

  // A wrong code was tried: every live code is that much closer to its end.
  virtual void wrongCode() = 0;

  // Counts one use in every bucket, in one step and shared by every node, unless one of them is full: guesses
  // sent at once cannot all slip through. Windows run on one clock for all nodes (Redis's own).
  virtual void take(const std::vector<Bucket>& buckets, std::chrono::seconds window, Taken done) = 0;
  // Gives one use back to each bucket (a right code was no guess).
  virtual void giveBack(const std::vector<Bucket>& buckets) = 0;
};

}  // namespace kestrova::relay_service
