/*
 * Keeps the paired browsers in memory and turns them into JSON and back: load replaces the list
 * from stored text, while add, forget and at times seen end in saveNow, which hands the whole
 * encoded list to the save callback. devices_ and savedSeen_ run in parallel, one index standing
 * for the same device in both, so whatever adds or removes an entry must do it in both. The
 * pointers that find, add and ensure return point into devices_ and must not be kept across a
 * later load, add or forget.
 */
#include "server/device_keys.h"

#include "common/json_text.h"
#include "common/text.h"
#include "platform/pairing_question.h"
#include "platform/shared_key.h"

#include <openssl/crypto.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <ctime>

namespace kestrova {

namespace {

// Zero or less reads as "never", which covers a device not seen since pairing as well as a number
// missing from the listing.
std::string localTime(std::int64_t seconds) {
  if (seconds <= 0) return "never";
  const std::time_t at = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&at, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return text;
}

std::string shortName(std::string_view name) {
  std::string text = PairingQuestion::printableName(std::string(name));
  // The limit counts decoded characters, not bytes, so a cut cannot split a multi-byte one: 70
  // two-byte letters become 60, in 120 bytes.
  const std::u32string decoded = utf8Decode(text);
  if (decoded.size() <= DeviceKeys::longestName) return text;
  std::string out;
  for (std::size_t i = 0; i < DeviceKeys::longestName; ++i) appendUtf8(out, decoded[i]);
  return out;
}

}  // namespace

bool DeviceKeys::load(std::string_view text) {
  devices_.clear();
  savedSeen_.clear();
  if (text.empty()) return true;
  if (text.size() > largestText) return false;
  boost::system::error_code error;
  const boost::json::value parsed = boost::json::parse(text, error);
  if (error || !parsed.is_object()) return false;
  const auto* list = parsed.as_object().if_contains("browsers");
  if (!list || !list->is_array()) return false;
  // Entries collect in a local list that replaces devices_ only once all have passed, so a bad
  // fifth entry does not leave four behind.
  std::vector<Device> read;
  for (const auto& item : list->as_array()) {
    const auto* entry = item.if_object();
    if (!entry) return false;
    const auto* name = entry->if_contains("name");
    const auto* key = entry->if_contains("key");
    if (!name || !name->is_string() || !key || !key->is_string() || key->as_string().size() != SharedKey::length)
      return false;
    Device device;
    device.name = std::string(name->as_string());
    device.key = std::string(key->as_string());
    // Address and times are optional: missing or of another type, they keep the defaults of
    // Device.
    if (const auto* address = entry->if_contains("address"); address && address->is_string())
      device.address = std::string(address->as_string());
    if (const auto* paired = entry->if_contains("paired"); paired && paired->is_int64())
      device.pairedAt = paired->as_int64();
    if (const auto* seen = entry->if_contains("seen"); seen && seen->is_int64()) device.lastSeen = seen->as_int64();
    // Entries past the limit are still checked but not kept, so of 40 good ones the first 32 stay.
    if (read.size() < limit) read.push_back(std::move(device));
  }
  devices_ = std::move(read);
  // What was just read is what the store holds, so it is the baseline for seen.
  for (const Device& device : devices_) savedSeen_.push_back(device.lastSeen);
  return true;
}

boost::json::array DeviceKeys::entries(bool withKeys) const {
  boost::json::array list;
  for (const Device& device : devices_) {
    boost::json::object entry;
    entry["name"] = device.name;
    entry["address"] = device.address;
    entry["paired"] = device.pairedAt;
    entry["seen"] = device.lastSeen;
    if (withKeys) entry["key"] = device.key;
    list.push_back(std::move(entry));
  }
  return list;
}

std::string DeviceKeys::encode() const {
  boost::json::object root;
  root["browsers"] = entries(true);
  return jsonCompact(root);
}

const DeviceKeys::Device* DeviceKeys::find(std::string_view key) const {
  const Device* found = nullptr;
  // Every key is looked at, so that how long this takes says nothing about which one was close.
  for (const Device& device : devices_) {
    // The sizes must agree first, because CRYPTO_memcmp reads the same number of bytes from both
    // sides. An empty key matches nothing.
    if (key.size() == device.key.size() && !key.empty() &&
        CRYPTO_memcmp(key.data(), device.key.data(), key.size()) == 0)
      found = &device;
  }
  return found;
}

std::string DeviceKeys::uniqueName(std::string_view wanted) const {
  const std::string base = wanted.empty() ? std::string("A web browser") : shortName(wanted);
  auto taken = [this](const std::string& name) {
    return std::any_of(devices_.begin(), devices_.end(), [&](const Device& d) { return d.name == name; });
  };
  if (!taken(base)) return base;
  // With "Tablet" and "Tablet (2)" taken, n = 2 fails and n = 3 gives "Tablet (3)". The list is
  // finite, so a free number is always found.
  for (std::size_t n = 2;; ++n) {
    std::string name = base + " (" + std::to_string(n) + ")";
    if (!taken(name)) return name;
  }
}

const DeviceKeys::Device* DeviceKeys::add(std::string_view name, std::string address, std::int64_t now) {
  if (devices_.size() >= limit) return nullptr;
  // The key is made before the list is touched, so a failure changes neither the list nor the
  // store.
  std::string key = SharedKey::make();
  if (key.size() != SharedKey::length) return nullptr;
  devices_.push_back(Device{uniqueName(name), std::move(address), now, 0, std::move(key)});
  // This must come before saveNow, which writes savedSeen_ at every index of devices_.
  savedSeen_.push_back(0);
  saveNow();
  return &devices_.back();
}

const DeviceKeys::Device* DeviceKeys::ensure(std::string_view name, std::string address, std::int64_t now) {
  for (const Device& device : devices_) {
    // A device already there keeps its key, address and pairing time; the arguments given are then
    // unused.
    if (device.name == name) return &device;
  }
  return add(name, std::move(address), now);
}

bool DeviceKeys::forget(std::string_view name) {
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    if (devices_[i].name != name) continue;
    // The key bytes are overwritten while the string still holds them, since erasing does not
    // promise to clear memory.
    OPENSSL_cleanse(devices_[i].key.data(), devices_[i].key.size());
    devices_.erase(devices_.begin() + static_cast<std::ptrdiff_t>(i));
    savedSeen_.erase(savedSeen_.begin() + static_cast<std::ptrdiff_t>(i));
    saveNow();
    return true;
  }
  return false;
}

void DeviceKeys::seen(std::string_view key, std::int64_t now) {
  const Device* found = find(key);
  if (!found) return;
  const auto i = static_cast<std::size_t>(found - devices_.data());
  devices_[i].lastSeen = now;
  // Saved at 1000, a request at 1500 changes only memory, and one at 1600 saves. The first request
  // after pairing is measured from 0, so it saves at once.
  if (now - savedSeen_[i] >= seenSaveInterval) saveNow();
}

void DeviceKeys::saveNow() {
  // The text holds every device, so one save restarts the interval for all of them.
  for (std::size_t i = 0; i < devices_.size(); ++i) savedSeen_[i] = devices_[i].lastSeen;
  if (save) save(encode());
}

std::string DeviceKeys::listing() const { return jsonCompact(entries(false)); }

std::string DeviceKeys::listingText(std::string_view listing) {
  boost::system::error_code error;
  const boost::json::value parsed = boost::json::parse(listing, error);
  if (error || !parsed.is_array()) return "The list of paired browsers could not be read.\n";
  const auto& list = parsed.as_array();
  if (list.empty()) return "No browser is paired. (The watch uses the shared key; see --new-key.)\n";
  std::string out = "Paired browsers (name, address, paired, last seen):\n";
  for (const auto& item : list) {
    const auto* entry = item.if_object();
    // More lenient than load: an entry that is no object is skipped, and missing members show as
    // empty text or "never".
    if (!entry) continue;
    auto text = [&](const char* member) {
      const auto* value = entry->if_contains(member);
      return value && value->is_string() ? std::string(value->as_string()) : std::string();
    };
    auto number = [&](const char* member) {
      const auto* value = entry->if_contains(member);
      return value && value->is_int64() ? value->as_int64() : std::int64_t{0};
    };
    // Both texts are made printable here because load takes them as stored.
    out += "  " + PairingQuestion::printableName(text("name")) + "  " +
           PairingQuestion::printableName(text("address")) + "  " + localTime(number("paired")) + "  " +
           localTime(number("seen")) + "\n";
  }
  return out;
}

}  // namespace kestrova
