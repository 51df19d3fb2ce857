#pragma once
// The watch key in a file only its owner can read, for machines without a Secret Service.

#include "platform/key_store.h"

#include <string>

namespace kestrova {

class FileKeyStore : public KeyStore {
 public:
  // Default: "key" in the application's XDG data folder, as it is when the store is made.
  FileKeyStore();
  // The list of paired browsers is "browsers" beside it, and may be larger.
  explicit FileKeyStore(KeyItem item);
  explicit FileKeyStore(std::string path, std::size_t largest = 4096);

  Read read() override;
  bool write(const std::string& key) override;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::size_t largest_;
};

}  // namespace kestrova
