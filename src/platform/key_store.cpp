/*
 * Looks for a key in two stores and remembers how each answered, so that a later write can pick
 * its store. Call read first: before it both statuses say missing, and write would simply try both
 * in order.
 */
#include "platform/key_store.h"

namespace kestrova {

FallbackKeyStore::FallbackKeyStore(std::unique_ptr<KeyStore> primary, std::unique_ptr<KeyStore> secondary)
    : primary_(std::move(primary)), secondary_(std::move(secondary)) {}

KeyStore::Read FallbackKeyStore::read() {
  Read first = primary_->read();
  primaryStatus_ = first.status;
  if (first.status == Read::Status::found) return first;
  Read second = secondary_->read();
  secondaryStatus_ = second.status;
  if (second.status == Read::Status::found) return second;
  if (first.status == Read::Status::failed || second.status == Read::Status::failed) return {Read::Status::failed, {}};
  // One absent store and one missing falls through to missing.
  if (first.status == Read::Status::absent && second.status == Read::Status::absent) return {Read::Status::absent, {}};
  // Every store there answered that it holds nothing: a new key can go there.
  return {Read::Status::missing, {}};
}

bool FallbackKeyStore::write(const std::string& key) {
  if (primaryStatus_ == Read::Status::failed || secondaryStatus_ == Read::Status::failed) return false;
  // An absent primary is skipped, and one that refuses the key passes it on.
  if (primaryStatus_ != Read::Status::absent && primary_->write(key)) return true;
  return secondaryStatus_ != Read::Status::absent && secondary_->write(key);
}

}  // namespace kestrova
