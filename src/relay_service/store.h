#pragma once
// Where pairing codes and announcements live: in memory on a single node, in Redis when nodes share them.
// Every operation answers through its callback on the loop thread; `ok` false means the storage is unavailable.

#include "relay_service/clock.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace kestrova::relay_service {

struct CodeEntry {
  std::string channel;  // the computer's channel (hashed key)
  TimePoint expires;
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
  // `wait` zero: the guess may go ahead (and is counted); otherwise how long the address must wait.
  using GuessTaken = std::function<void(bool ok, std::chrono::seconds wait)>;

  virtual ~Store() = default;
  // Stores a code unless a live one of that name exists (`stored` false: make another).
  virtual void putCode(const std::string& codeName, const CodeEntry& entry, CodePut done) = 0;
  // Takes a code away, so that it works once. An expired code is no code.
  virtual void takeCode(const std::string& codeName, CodeTaken done) = 0;
  // Puts back a code that could not be used (its computer was away), with its original expiry.
  virtual void restoreCode(const std::string& codeName, const CodeEntry& entry) = 0;
  virtual void putAnnouncement(const std::string& channel, const Announcement& announcement, Done done) = 0;
  virtual void getAnnouncement(const std::string& channel, AnnouncementRead done) = 0;

  // Pairing-code guesses of one address, shared by every node: a guess is counted in one step before its
  // code is looked up, so that guesses sent at once cannot all slip through; a right one is given back.
  virtual void takeGuess(const std::string& address, GuessTaken done) = 0;
  virtual void returnGuess(const std::string& address) = 0;
};

}  // namespace kestrova::relay_service
