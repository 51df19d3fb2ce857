#include "platform/linux/file_key_store.h"

#include "platform/linux/user_files.h"

namespace kestrova {

namespace {
std::string defaultPath() {
  std::string folder = appDataFolder();
  return folder.empty() ? std::string() : folder + "/key";
}
}  // namespace

FileKeyStore::FileKeyStore() : path_(defaultPath()) {}
FileKeyStore::FileKeyStore(std::string path) : path_(std::move(path)) {}

KeyStore::Read FileKeyStore::read() {
  if (path_.empty()) return {Read::Status::failed, {}};
  FileText file = readPrivateFile(path_, 4096);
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
  if (key.empty()) return {Read::Status::missing, {}};
  return {Read::Status::found, std::move(key)};
}

bool FileKeyStore::write(const std::string& key) { return !path_.empty() && writeFileAtomically(path_, key + "\n"); }

}  // namespace kestrova
