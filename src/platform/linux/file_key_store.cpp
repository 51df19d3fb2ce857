/*
 * Keeps one key as text in a private file. Reading tells a key that is absent from one that could
 * not be read, and takes off the line break that writing adds. With an empty path both fail.
 */
#include "platform/linux/file_key_store.h"

#include "platform/linux/user_files.h"

namespace kestrova {

namespace {
// Empty without a data folder, rather than a path at the file system's root.
std::string defaultPath(KeyItem item) {
  std::string folder = appDataFolder();
  if (folder.empty()) return {};
  return folder + (item == KeyItem::browsers ? "/browsers" : "/key");
}
}  // namespace

FileKeyStore::FileKeyStore() : FileKeyStore(KeyItem::watch) {}
FileKeyStore::FileKeyStore(KeyItem item)
    : path_(defaultPath(item)), largest_(item == KeyItem::browsers ? 64 * 1024 : 4096) {}
FileKeyStore::FileKeyStore(std::string path, std::size_t largest) : path_(std::move(path)), largest_(largest) {}

KeyStore::Read FileKeyStore::read() {
  if (path_.empty()) return {Read::Status::failed, {}};
  FileText file = readPrivateFile(path_, largest_);
  switch (file.status) {
    case FileText::Status::missing:
      return {Read::Status::missing, {}};
    case FileText::Status::failed:
      return {Read::Status::failed, {}};
    case FileText::Status::found:
      break;
  }
  // People may have edited the file by hand and left a line break.
  std::string key = std::move(file.text);
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r' || key.back() == ' ' || key.back() == '\t')) {
    key.pop_back();
  }
  // A file holding only "\n" trims to nothing and counts as missing, so a found key has at least
  // one character.
  if (key.empty()) return {Read::Status::missing, {}};
  return {Read::Status::found, std::move(key)};
}

bool FileKeyStore::write(const std::string& key) { return !path_.empty() && writeFileAtomically(path_, key + "\n"); }

}  // namespace kestrova
