// Pairing a browser on another device: the one request the server answers without the key, under limits of its own.

#include "server/request_target.h"
#include "server/server.h"
#include "server/server_connection.h"

#include "common/json_text.h"
#include "platform/pairing_question.h"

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

void Server::pairFromPage(const std::shared_ptr<server_detail::Connection>& connection, const http::RequestHead& head) {
  PairingQuestion& question = pairing_ ? *pairing_ : PairingQuestion::shared();
  const double now = loop_.now();
  if (question.asking()) {
    const std::string body = R"({"ok":false,"busy":true})";
    return connection->replyWith(http::jsonHead("429 Too Many Requests", body.size(), "Retry-After: 5\r\n"), body);
  }
  if (now < pairBlockedUntil_) {
    const long long seconds = static_cast<long long>(std::ceil(pairBlockedUntil_ - now));
    const std::string body = R"({"ok":false,"retry":)" + std::to_string(seconds) + "}";
    return connection->replyWith(
        http::jsonHead("429 Too Many Requests", body.size(), "Retry-After: " + std::to_string(seconds) + "\r\n"), body);
  }
  const RequestTarget target = parseTarget(head.target);
  const std::string* name = target.param("watch");
  std::string watch = name && !name->empty() ? *name : std::string("A web browser");
  question.askToPair(std::move(watch), [this, token = lifetime_.token(), connection](bool ok) {
    const bool alive = !token.expired();
    boost::json::object answer;
    answer["ok"] = ok && alive;
    if (ok && alive) answer["key"] = sharedKey();
    if (!ok && alive) pairBlockedUntil_ = loop_.now() + pairCoolOff;
    connection->reply(true, jsonCompact(answer));
  });
}

std::string Server::pageLink(bool withKey) {
  const auto port = boundPort();
  if (!port) return {};
  const std::string ip = localAddress();
  if (ip.empty()) return {};
  std::string link = "http://" + ip + ":" + std::to_string(*port) + "/app/";
  if (withKey) link += "#k=" + sharedKey();
  return link;
}

}  // namespace kestrova
