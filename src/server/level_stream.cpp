// The level stream: one long response of newline-delimited meter documents.

#include "server/server.h"
#include "server/server_connection.h"

#include "common/json_text.h"
#include "controller/controller.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <limits>

namespace kestrova {

namespace server_detail {

// Lives in the stream's timer; touched on the loop thread only.
class LevelStream {
 public:
  std::shared_ptr<Connection> connection;
  double start = 0;
  std::string lastLine;
  double lastSent = -std::numeric_limits<double>::infinity();
  bool probed = false;  // a line went out after the peer finished sending
  Repeating timer;
};

}  // namespace server_detail

namespace {

// Ticks land on multiples of the interval; summed in floating point they drift by far less than this.
constexpr double kSlack = 1e-6;

const std::string& streamHead() {
  // The padding pushes past the buffering some clients do before they show the first line.
  static const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nX-Content-Type-Options: nosniff\r\n"
      "Cache-Control: no-store\r\nConnection: close\r\n\r\n" +
      std::string(1024, ' ') + "\n";
  return head;
}

}  // namespace

void Server::streamLevels(const std::shared_ptr<server_detail::Connection>& connection) {
  connection->mode = server_detail::Connection::Mode::stream;
  connection->streamWrite(streamHead());
  auto stream = std::make_shared<server_detail::LevelStream>();
  stream->connection = connection;
  stream->start = loop_.now();
  connection->watchPeer();
  ++streams_;

  stream->timer = loop_.every(levelInterval, [this, token = lifetime_.token(), stream] {
    auto& link = *stream->connection;
    const bool alive = !token.expired();
    // A peer that finished sending may still read; one that has left answers the next line with a reset.
    const bool gone = link.peerFinished() && stream->probed && link.peerReset();
    if (!alive || link.failed || gone || loop_.now() - stream->start >= levelLimit - kSlack) {
      stream->timer.cancel();
      link.close();
      if (alive) --streams_;
      return;
    }
    const double now = loop_.now();
    lastWatch = now;
    std::string line;
    if (auto meters = controller.meters()) {
      line = jsonCompact(*meters);
    } else {
      line = jsonCompact(boost::json::object{{"o", -1}, {"m", boost::json::array()}});
    }
    const bool probe = link.peerFinished() && !stream->probed;
    if (!probe && line == stream->lastLine && now - stream->lastSent <= levelRepeat + kSlack) return;
    stream->probed = stream->probed || probe;
    stream->lastLine = std::move(line);
    stream->lastSent = now;
    link.streamWrite(stream->lastLine, "\n");
  });
}

}  // namespace kestrova
