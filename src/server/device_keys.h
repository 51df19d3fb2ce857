#pragma once
// Browsers paired on the local network. Each holds a key of its own, so that one can be taken back without the
// watch, which keeps the shared key, having to pair again. Loop thread only.

#include <boost/json/array.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

class DeviceKeys {
 public:
  struct Device {
    std::string name;           // unique in the list: what --forget takes
    std::string address;        // where it paired from
    std::int64_t pairedAt = 0;  // seconds since the epoch
    std::int64_t lastSeen = 0;  // seconds since the epoch; 0 when not seen since pairing
    std::string key;
  };

  // Browsers kept at most: each one is a key that opens the DAW.
  static constexpr std::size_t limit = 32;
  // Names are kept this short (in characters).
  static constexpr std::size_t longestName = 60;
  // "Last seen" reaches the store at most this often per device (seconds); the running program knows it exactly.
  static constexpr std::int64_t seenSaveInterval = 600;
  // Stored text larger than this is not ours.
  static constexpr std::size_t largestText = 64 * 1024;

  // Gets the list as it should be stored, each time it changes in a way worth keeping (never on the loop's hot
  // path: the program hands it to a worker). The text holds the keys: it goes to the key store and nowhere else.
  std::function<void(const std::string& text)> save;

  // Takes the stored text (empty: none yet). False, leaving the list empty, when the text is not a list of ours.
  bool load(std::string_view text);
  std::string encode() const;

  const std::vector<Device>& devices() const { return devices_; }
  // The device holding `key`, or null. Every key is compared in full and in constant time.
  const Device* find(std::string_view key) const;
  // A new device with a key of its own; null when the list is full or no key could be made. A name already in
  // the list gets " (2)", " (3)"... after it.
  const Device* add(std::string_view name, std::string address, std::int64_t now);
  // The device of that name, added when there is none (the QR code's browser, whichever phone scans it).
  const Device* ensure(std::string_view name, std::string address, std::int64_t now);
  // False when no device has that name.
  bool forget(std::string_view name);
  // Notes that the device with `key` made a request.
  void seen(std::string_view key, std::int64_t now);

  // The list without the keys, as JSON: [{"name":..,"address":..,"paired":..,"seen":..}].
  std::string listing() const;
  // The same as lines for a terminal, with local times; a line saying there are none when empty.
  static std::string listingText(std::string_view listing);

 private:
  // The list as JSON objects; the keys only for the store.
  boost::json::array entries(bool withKeys) const;
  void saveNow();
  std::string uniqueName(std::string_view wanted) const;

  std::vector<Device> devices_;
  std::vector<std::int64_t> savedSeen_;  // lastSeen as last saved, per device
};

}  // namespace kestrova
