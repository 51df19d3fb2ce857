#pragma once
// User defaults as a small JSON object in the application's XDG config folder.

#include "platform/user_defaults.h"

#include <boost/json/object.hpp>

#include <string>

namespace kestrova {

class FileUserDefaults : public UserDefaults {
 public:
  // Default: "defaults.json" in the application's XDG config folder, as it is when this is made.
  FileUserDefaults();
  explicit FileUserDefaults(std::string path);

  std::optional<boost::json::value> value(std::string_view key) const override;
  bool set(std::string_view key, const boost::json::value& value) override;
  bool remove(std::string_view key) override;

  const std::string& path() const { return path_; }

 private:
  struct Loaded {
    bool ok = false;      // the file is absent or holds a JSON object
    bool broken = false;  // the file is there but is not a JSON object
    boost::json::object values;
  };
  Loaded load() const;
  bool save(const Loaded& loaded);

  std::string path_;
};

}  // namespace kestrova
