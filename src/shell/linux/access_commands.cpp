// The Linux assembly's half: with the program not running, the commands go to this user's own key store.

#include "shell/access_commands.h"

#include "platform/key_store.h"
#include "platform/shared_key.h"
#include "server/device_keys.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <istream>
#include <ostream>

#include <unistd.h>

namespace kestrova {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A name as one query value: Boost.URL's encoding of everything but the unreserved characters.
std::string percentEncoded(std::string_view text) { return boost::urls::encode(text, boost::urls::unreserved_chars); }

// Nothing when no program listens on the port; otherwise the body of its answer (empty when it answered nothing).
std::optional<std::string> askRunning(std::uint16_t port, const std::string& method, const std::string& target) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code error;
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), error);
  // Any failed connect counts as "not running" and sends the caller to the key store. Failures
  // after this point return an empty string instead, so the store is not changed behind a program
  // that did pick up.
  if (error) return std::nullopt;
  // Bounded: a program that is stuck must not keep the command waiting for ever.
  timeval limit{10, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // The request does not ask for the connection to be closed, so the end of the body is found by
  // its length and not by waiting for the end of the stream.
  const std::string request =
      method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  asio::write(socket, asio::buffer(request), error);
  if (error) return std::string();
  asio::streambuf buffer;
  const std::size_t headEnd = asio::read_until(socket, buffer, "\r\n\r\n", error);
  if (error) return std::string();
  // read_until may take in more than the head. headEnd counts up to and including the blank line;
  // once the head is consumed, what stays in the buffer is the start of the body.
  std::string head(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + headEnd);
  buffer.consume(headEnd);
  std::size_t length = 0;
  // The searched text is 16 characters long, so "Content-Length: 27" gives 27. Without such a
  // header the length stays 0 and the body comes back empty, which answeredOk refuses.
  if (const std::size_t at = head.find("Content-Length: "); at != std::string::npos)
    length = std::stoul(head.substr(at + 16));
  if (length > 1024 * 1024) return std::string();
  // Reads only what is still due: with a length of 300 and 120 bytes already here, 180 more. The
  // error needs no look, as the size check below catches a short body.
  if (buffer.size() < length) asio::read(socket, buffer, asio::transfer_exactly(length - buffer.size()), error);
  if (buffer.size() < length) return std::string();
  return std::string(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + length);
}

// The body alone decides, not the HTTP status. Only a JSON object whose "ok" is the boolean true
// passes; a 1 or the string "true" counts as a refusal. `problem` is set on each false return.
bool answeredOk(const std::string& body, std::string& problem) {
  boost::system::error_code error;
  const auto parsed = boost::json::parse(body, error);
  const auto* object = error ? nullptr : parsed.if_object();
  if (!object) {
    problem = "the running Kestrova Link gave no answer it understands (is it an older version?)";
    return false;
  }
  const auto* ok = object->if_contains("ok");
  if (ok && ok->is_bool() && ok->as_bool()) return true;
  const auto* text = object->if_contains("error");
  problem = text && text->is_string() ? std::string(text->as_string()) : std::string("it refused");
  return false;
}

std::string listingOf(const std::string& body) {
  boost::system::error_code error;
  const auto parsed = boost::json::parse(body, error);
  const auto* object = error ? nullptr : parsed.if_object();
  const auto* list = object ? object->if_contains("browsers") : nullptr;
  return list ? boost::json::serialize(*list) : std::string();
}

// The warning goes out even when --yes has already confirmed. Without a terminal nobody could
// answer, so the question is not put and the key stays.
bool confirmNewKey(const AccessCommand& command, std::istream& in, std::ostream& out, std::ostream& err) {
  err << kNewKeyWarning << "\n";
  if (command.confirmed) return true;
  if (!::isatty(STDIN_FILENO)) {
    err << "kestrova-link: not replaced. To replace the key without a question, add --yes.\n";
    return false;
  }
  out << "Replace the watch key? [y/N] " << std::flush;
  std::string line;
  // At end of input the line stays empty, which means no, as does anything but the three exact
  // spellings below.
  std::getline(in, line);
  if (line == "y" || line == "Y" || line == "yes") return true;
  out << "Not replaced.\n";
  return false;
}

int offline(const AccessCommand& command, std::ostream& out, std::ostream& err) {
  if (command.kind == AccessCommand::Kind::newKey) {
    auto store = makeSystemKeyStore();
    // Only the status of this read matters: a store that cannot be read is not written to, while
    // one with no key yet may get its first.
    if (store->read().status == KeyStore::Read::Status::failed) {
      err << "kestrova-link: the key store cannot be read now (is the keyring locked?); nothing was changed.\n";
      return 1;
    }
    const std::string key = SharedKey::make();
    // The length is checked first, so a key of the wrong size never reaches the store.
    if (key.size() != SharedKey::length || !store->write(key)) {
      err << "kestrova-link: the new key could not be saved; the old one stays.\n";
      return 1;
    }
    out << "The watch key was replaced. Pair the watch again.\n";
    return 0;
  }
  auto store = makeSystemKeyStore(KeyItem::browsers);
  KeyStore::Read read = store->read();
  if (read.status == KeyStore::Read::Status::failed) {
    err << "kestrova-link: the paired browsers cannot be read now (is the keyring locked?).\n";
    return 1;
  }
  DeviceKeys devices;
  if (!devices.load(read.status == KeyStore::Read::Status::found ? read.key : std::string())) {
    err << "kestrova-link: the stored list of paired browsers is damaged.\n";
    return 1;
  }
  if (command.kind == AccessCommand::Kind::devices) {
    out << DeviceKeys::listingText(devices.listing());
    return 0;
  }
  // This changes only the list in memory; the write below makes it last, so success is reported
  // after that.
  if (!devices.forget(command.name)) {
    err << "kestrova-link: no paired browser is named \"" << command.name << "\" (see --devices).\n";
    return 1;
  }
  if (!store->write(devices.encode())) {
    err << "kestrova-link: the list of paired browsers could not be saved; nothing was changed.\n";
    return 1;
  }
  out << "Forgotten: \"" << command.name << "\" has to pair again to use this computer.\n";
  return 0;
}

}  // namespace

int runAccessCommand(const AccessCommand& command, std::uint16_t port, std::istream& in, std::ostream& out,
                     std::ostream& err) {
  // Asked before the program or the store is touched, so a "no" leaves both as they were.
  if (command.kind == AccessCommand::Kind::newKey && !confirmNewKey(command, in, out, err)) return 1;
  std::string method = "GET", target = "/devices";
  if (command.kind == AccessCommand::Kind::forget) {
    method = "POST";
    // Encoding keeps the name one value: "Work & Home" becomes "Work%20%26%20Home", where a bare &
    // would end the parameter.
    target = "/devices/forget?name=" + percentEncoded(command.name);
  } else if (command.kind == AccessCommand::Kind::newKey) {
    method = "POST";
    target = "/newkey";
  }
  const auto body = askRunning(port, method, target);
  if (!body) return offline(command, out, err);
  std::string problem;
  if (!answeredOk(*body, problem)) {
    err << "kestrova-link: " << problem << "\n";
    return 1;
  }
  // The running program has done the work by now; these texts match the ones offline() prints, so
  // keep the two in step.
  switch (command.kind) {
    case AccessCommand::Kind::devices:
      out << DeviceKeys::listingText(listingOf(*body));
      break;
    case AccessCommand::Kind::forget:
      out << "Forgotten: \"" << command.name << "\" has to pair again to use this computer.\n";
      break;
    case AccessCommand::Kind::newKey:
      out << "The watch key was replaced. Pair the watch again.\n";
      break;
  }
  return 0;
}

}  // namespace kestrova
