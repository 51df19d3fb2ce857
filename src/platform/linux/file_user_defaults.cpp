/*
 * Stores JSON values by key in one file and keeps no copy in memory, so each lookup or change
 * loads the file anew. A change edits the loaded object and saves it whole. What load() made of
 * the file decides whether the change may write at all.
 */
#include "platform/linux/file_user_defaults.h"

#include "common/json_text.h"
#include "platform/linux/user_files.h"

#include <boost/json/parse.hpp>

#include <cstdio>

namespace kestrova {

namespace {
constexpr std::size_t largestFile = 1 << 20;

std::string defaultPath() {
  std::string folder = appConfigFolder();
  return folder.empty() ? std::string() : folder + "/defaults.json";
}
}  // namespace

FileUserDefaults::FileUserDefaults() : path_(defaultPath()) {}
FileUserDefaults::FileUserDefaults(std::string path) : path_(std::move(path)) {}

// With neither flag set there is no path or the file could not be read; set() and remove() then
// refuse, so contents they could not see are not replaced.
FileUserDefaults::Loaded FileUserDefaults::load() const {
  Loaded loaded;
  if (path_.empty()) return loaded;
  FileText file = readPrivateFile(path_, largestFile);
  if (file.status == FileText::Status::missing) {
    loaded.ok = true;
    return loaded;
  }
  if (file.status == FileText::Status::failed) return loaded;
  boost::system::error_code error;
  boost::json::value parsed = boost::json::parse(file.text, error);
  if (!error && parsed.is_object()) {
    loaded.ok = true;
    loaded.values = std::move(parsed.get_object());
  } else {
    loaded.broken = true;
  }
  return loaded;
}

bool FileUserDefaults::save(const Loaded& loaded) {
  std::string text = jsonPrettySorted(loaded.values);
  // Checked before the rename below, so a failed conversion leaves the broken file in its place.
  if (text.empty()) return false;
  // The rename replaces an earlier ".broken" file; if it fails, nothing is written.
  if (loaded.broken) {
    // Keep what was there for a person to look at instead of writing over it.
    if (std::rename(path_.c_str(), (path_ + ".broken").c_str()) != 0) return false;
  }
  return writeFileAtomically(path_, text + "\n");
}

std::optional<boost::json::value> FileUserDefaults::value(std::string_view key) const {
  Loaded loaded = load();
  if (auto* found = loaded.values.if_contains(key)) return *found;
  return std::nullopt;
}

bool FileUserDefaults::set(std::string_view key, const boost::json::value& value) {
  Loaded loaded = load();
  if (!loaded.ok && !loaded.broken) return false;
  // Storing true where true already stands succeeds without rewriting the file.
  if (auto* found = loaded.values.if_contains(key); found && *found == value && !loaded.broken) return true;
  loaded.values[key] = value;
  return save(loaded);
}

bool FileUserDefaults::remove(std::string_view key) {
  Loaded loaded = load();
  // A broken file holds no readable key, so there is nothing to remove from it.
  if (!loaded.ok) return loaded.broken;
  // Success means that the key is not there afterwards, so an unknown key needs no write.
  if (!loaded.values.contains(key)) return true;
  loaded.values.erase(key);
  return save(loaded);
}

std::unique_ptr<UserDefaults> makeSystemUserDefaults() { return std::make_unique<FileUserDefaults>(); }

}  // namespace kestrova
