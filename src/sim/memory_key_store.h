#pragma once
// Key store and user defaults held in memory, with switches to make them fail.

#include "platform/key_store.h"
#include "platform/user_defaults.h"

#include <boost/json/object.hpp>

#include <optional>
#include <string>

namespace kestrova {

class MemoryKeyStore : public KeyStore {
 public:
  Read read() override;
  bool write(const std::string& key) override;

  std::optional<std::string> stored;
  bool failReads = false;
  bool absent = false;  // reads find no store at all
  bool failWrites = false;
  int writes = 0;  // successful writes
};

class MemoryUserDefaults : public UserDefaults {
 public:
  std::optional<boost::json::value> value(std::string_view key) const override;
  bool set(std::string_view key, const boost::json::value& value) override;
  bool remove(std::string_view key) override;

  boost::json::object values;
  bool failWrites = false;
};

}  // namespace kestrova
