#pragma once
// Somewhere safe to keep the watch key between launches.

#include <memory>
#include <string>

namespace kestrova {

class KeyStore {
 public:
  struct Read {
    enum class Status {
      found,    // key holds the stored text
      missing,  // the store works and holds no key
      absent,   // there is no such store here, and there has never been a key in it
      failed,   // the store could not be asked; a key may be there all the same
    };
    Status status = Status::missing;
    std::string key;
  };

  virtual ~KeyStore() = default;

  virtual Read read() = 0;
  // True once the key is stored; false leaves any earlier key in place where the backend can.
  virtual bool write(const std::string& key) = 0;
};

// Tries `primary` first and `secondary` after it: a key is looked for in both, and written to the first that
// takes it. This keeps a key that was saved while the primary store was away. When either store could not be
// read and neither had a key, the read fails: a new key written to the other store would be a second key, and
// the two would take turns from launch to launch as the unreadable store comes and goes.
class FallbackKeyStore : public KeyStore {
 public:
  FallbackKeyStore(std::unique_ptr<KeyStore> primary, std::unique_ptr<KeyStore> secondary);
  Read read() override;
  bool write(const std::string& key) override;

 private:
  std::unique_ptr<KeyStore> primary_;
  std::unique_ptr<KeyStore> secondary_;
  Read::Status primaryStatus_ = Read::Status::missing;
  Read::Status secondaryStatus_ = Read::Status::missing;
};

// What is kept: the shared key, or the list of paired browsers with their keys. Both are kept the same way.
enum class KeyItem { watch, browsers };

// The platform's store for this user (on Linux: the Secret Service when a session offers one, else a file).
std::unique_ptr<KeyStore> makeSystemKeyStore(KeyItem item = KeyItem::watch);

}  // namespace kestrova
