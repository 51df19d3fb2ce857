#pragma once
// The pairing entries as a small JSON object in the application's XDG config folder ("pairing.json"), private to
// the user (the relay entry holds the watch key) and replaced atomically, so a reader never sees half a file.

#include "platform/pairing_store.h"

#include <boost/json/object.hpp>

#include <string>

namespace kestrova {

class FilePairingStore : public PairingStore {
 public:
  // Default: "pairing.json" in the application's XDG config folder, as it is when this is made.
  FilePairingStore();
  explicit FilePairingStore(std::string path);

  std::optional<std::string> string(std::string_view key) const override;
  void setString(std::string_view key, const std::string& value) override;
  bool synchronize() override;

  const std::string& path() const { return path_; }

 private:
  void load() const;

  std::string path_;
  mutable bool loaded_ = false;
  mutable boost::json::object entries_;
};

}  // namespace kestrova
