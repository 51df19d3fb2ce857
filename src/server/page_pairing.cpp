// Pairing a browser on another device: the one request the server answers without the key, under limits of its own.

#include "server/request_target.h"
#include "server/server.h"
#include "server/server_connection.h"

#include "common/json_text.h"
#include "platform/pairing_question.h"
#include "server/device_keys.h"

#include <boost/asio/ip/address.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <cmath>

namespace kestrova {

namespace {

std::string lowerText(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

// A Host that no DNS answer can point here behind a browser's back: a numeric address, or a name of the local
// network's own multicast DNS. A rebinding attack needs a name it controls.
bool hostCannotRebind(std::string_view authority) {
  std::string_view host = authority;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    boost::system::error_code error;
    boost::asio::ip::make_address_v6(std::string(host.substr(1, close - 1)), error);
    return !error;
  }
  host = host.substr(0, host.rfind(':'));
  if (host.empty()) return false;
  boost::system::error_code error;
  boost::asio::ip::make_address_v4(std::string(host), error);
  if (!error) return true;
  const std::string name = lowerText(host);
  return name.size() > 6 && name.ends_with(".local");
}

}  // namespace

bool pageMayAskToPair(const http::RequestHead& head) {
  if (head.method != "POST") return false;
  const std::string_view target = head.target;
  if (target.substr(0, target.find('?')) != "/pairask") return false;
  if (!head.host || !hostCannotRebind(*head.host)) return false;
  // A browser names the page that sends the request; it must be this server's own.
  if (head.origin && lowerText(*head.origin) != "http://" + lowerText(*head.host)) return false;
  if (head.fetchSite && lowerText(*head.fetchSite) != "same-origin") return false;
  return true;
}

namespace {

// The code a pairing page shows beside its question: four digits, which the person compares with the ones on the
// computer's question, so that a stranger's question asked at the same moment is not taken for theirs.
bool validCode(const std::string* code) {
  return code && code->size() == 4 &&
         std::all_of(code->begin(), code->end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

double Server::pairPause(const std::string& host) const {
  const auto found = pairPauses_.find(host);
  if (found == pairPauses_.end()) return 0;
  return std::max(0.0, found->second.until - loop_.now());
}

void Server::pairRefused(const std::string& host) {
  const double now = loop_.now();
  // A pause long over is forgotten; refusals count again from the first.
  std::erase_if(pairPauses_, [&](const auto& entry) { return entry.second.until + longestPairPause < now; });
  if (pairPauses_.size() >= pairPauseLimit && !pairPauses_.contains(host)) {
    // Full of addresses still paused: the one closest to asking again makes room.
    auto soonest = std::min_element(pairPauses_.begin(), pairPauses_.end(),
                                    [](const auto& a, const auto& b) { return a.second.until < b.second.until; });
    pairPauses_.erase(soonest);
  }
  PairPause& pause = pairPauses_[host];
  pause.refusals = std::min(pause.refusals + 1, 30);
  pause.until = now + std::min(longestPairPause, pairCoolOff * std::pow(2.0, pause.refusals - 1));
}

void Server::pairFromPage(const std::shared_ptr<server_detail::Connection>& connection, const http::RequestHead& head) {
  auto refuse = [&](std::string_view status, const std::string& body, const std::string& extra = {}) {
    connection->replyWith(http::jsonHead(status, body.size(), extra), body);
  };
  if (!keyKnown()) {
    return refuse("503 Service Unavailable",
                  R"({"ok":false,"error":"Kestrova Link is waiting for the keyring to open; pair again shortly."})");
  }
  const std::string host = connection->host;
  if (const double pause = pairPause(host); pause > 0) {
    const std::string seconds = std::to_string(static_cast<long long>(std::ceil(pause)));
    return refuse("429 Too Many Requests", R"({"ok":false,"retry":)" + seconds + "}",
                  "Retry-After: " + seconds + "\r\n");
  }
  PairingQuestion& question = pairing_ ? *pairing_ : PairingQuestion::shared();
  if (question.asking()) return refuse("429 Too Many Requests", R"({"ok":false,"busy":true})", "Retry-After: 5\r\n");
  const RequestTarget target = parseTarget(head.target);
  const std::string* code = target.param("code");
  if (!validCode(code)) {
    return refuse("400 Bad Request", R"({"ok":false,"error":"The page must show a code of four digits."})");
  }
  if (devices && devices->devices().size() >= DeviceKeys::limit) {
    return refuse("409 Conflict",
                  R"({"ok":false,"error":"Too many browsers are paired: forget one on the computer first."})");
  }
  const std::string* name = target.param("watch");
  std::string browser = name && !name->empty() ? *name : std::string("A web browser");
  question.askToPair(PairAsker{browser, PairAsker::Kind::browser, host, *code}, [this, token = lifetime_.token(),
                                                                                 connection, host, browser](bool ok) {
    if (token.expired()) return connection->reply(true, R"({"ok":false})");
    boost::json::object answer;
    std::string key;
    if (ok && devices) {
      // A key of its own, which can be taken back without the watch having to pair again.
      const DeviceKeys::Device* device = devices->add(browser, host, static_cast<std::int64_t>(loop_.wallNow()));
      if (device) key = device->key;
    } else if (ok) {
      key = sharedKey();
    }
    answer["ok"] = !key.empty();
    if (!key.empty()) {
      answer["key"] = key;
      pairPauses_.erase(host);
    } else {
      pairRefused(host);
    }
    connection->reply(true, jsonCompact(answer));
  });
}

std::string Server::pageLink(bool withKey) {
  const auto port = boundPort();
  if (!port) return {};
  const std::string ip = localAddress();
  if (ip.empty()) return {};
  std::string link = "http://" + ip + ":" + std::to_string(*port) + "/app/";
  if (withKey) {
    if (!keyKnown()) return {};
    // Whoever scans the code is a browser like any other: it gets a key that can be taken back on its own.
    std::string key = sharedKey();
    if (devices) {
      const DeviceKeys::Device* device = devices->ensure(kQrDeviceName, ip, static_cast<std::int64_t>(loop_.wallNow()));
      key = device ? device->key : std::string();
    }
    if (key.empty()) return {};
    link += "#k=" + key;
  }
  return link;
}

}  // namespace kestrova
