/*
 * Holds string entries in memory, backed by a JSON file that is read once, on first use.
 * setString() changes only memory; synchronize() writes the whole object out. What others write to
 * the file after the load is not seen here.
 */
#include "platform/linux/file_pairing_store.h"

#include "common/json_text.h"
#include "platform/linux/user_files.h"

#include <boost/json/parse.hpp>

namespace kestrova {

namespace {
constexpr std::size_t largestFile = 64 * 1024;

std::string defaultPath() {
  std::string folder = appConfigFolder();
  return folder.empty() ? std::string() : folder + "/pairing.json";
}
}  // namespace

FilePairingStore::FilePairingStore() : path_(defaultPath()) {}
FilePairingStore::FilePairingStore(std::string path) : path_(std::move(path)) {}

void FilePairingStore::load() const {
  if (loaded_) return;
  // Set before the attempt, so a missing or malformed file is not tried again on each call.
  loaded_ = true;
  if (path_.empty()) return;
  FileText file = readPrivateFile(path_, largestFile);
  if (file.status != FileText::Status::found) return;
  // A file that is not a JSON object holds nothing usable; it is rewritten whole on the next change.
  boost::system::error_code error;
  boost::json::value parsed = boost::json::parse(file.text, error);
  if (!error && parsed.is_object()) entries_ = std::move(parsed.get_object());
}

std::optional<std::string> FilePairingStore::string(std::string_view key) const {
  load();
  // An entry of another JSON type, such as 5, reads as absent but stays in entries_ and is written
  // back.
  if (const auto* found = entries_.if_contains(key); found && found->is_string()) {
    return std::string(found->get_string());
  }
  return std::nullopt;
}

void FilePairingStore::setString(std::string_view key, const std::string& value) {
  load();
  entries_[key] = value;
}

bool FilePairingStore::synchronize() {
  load();
  if (path_.empty()) return false;
  std::string text = jsonPrettySorted(entries_);
  return !text.empty() && writeFileAtomically(path_, text + "\n");
}

std::unique_ptr<PairingStore> makeSystemPairingStore() { return std::make_unique<FilePairingStore>(); }

}  // namespace kestrova
