// The watch's HTTP client and the stand-in computer of the relay tests (Beast kept out of the test files).

#include "relay_fixture.h"

#include <boost/asio/connect.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>

namespace kestrova::relay_service::test {

// One HTTP/1.1 request on a fresh connection, as a watch sends it.
HttpResult http(std::uint16_t port, const std::string& method, const std::string& target, const std::string& body,
                const std::map<std::string, std::string>& headers) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  boost::asio::io_context io;
  beast::tcp_stream stream(io);
  HttpResult result;
  beast::error_code error;
  stream.expires_after(std::chrono::seconds(10));
  stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), error);
  // A failed connect, write or read hands back the result as it was built, with no exception, so a
  // test must look at the status.
  if (error) return result;
  http::request<http::string_body> request(http::string_to_verb(method), target, 11);
  request.set(http::field::host, "relay.test");
  // Set replaces a field, so a caller's header can take the place of the host above, while a
  // request with a body ends up with the JSON content type below whatever the caller passed.
  for (const auto& [name, value] : headers) request.set(name, value);
  if (!body.empty()) {
    request.set(http::field::content_type, "application/json");
    request.body() = body;
  }
  // Content-Length is worked out from the body, so this has to come after the body is in place.
  request.prepare_payload();
  http::write(stream, request, error);
  if (error) return result;
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Raises the parser's own limit, so that answers up to 64 MiB are read; a longer one ends in the
  // error return.
  parser.body_limit(64 * 1024 * 1024);
  http::read(stream, buffer, parser, error);
  if (error) return result;
  auto response = parser.release();
  result.status = response.result_int();
  result.body = response.body();
  // Names keep the server's spelling, and a repeated header leaves its last value.
  for (const auto& field : response) result.headers[std::string(field.name_string())] = std::string(field.value());
  return result;
}

// Sends raw bytes and returns what comes back until the server closes or 5 s pass.
std::string rawExchange(std::uint16_t port, const std::string& bytes) {
  boost::asio::io_context io;
  boost::beast::tcp_stream stream(io);
  boost::beast::error_code error;
  stream.expires_after(std::chrono::seconds(5));
  stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), error);
  if (error) return {};
  boost::asio::write(stream, boost::asio::buffer(bytes), error);
  std::string received;
  char chunk[4096];
  for (;;) {
    // This overwrites any write error, so whatever the server sent before closing is still
    // collected. The server's close arrives as an error and ends the loop.
    const std::size_t n = stream.read_some(boost::asio::buffer(chunk), error);
    received.append(chunk, n);
    if (error) break;
  }
  return received;
}

// The computer's end: a WebSocket client on its own thread that records the request messages it receives.
struct FakeComputer::Impl {
  // Connects and shakes hands on the calling thread, so open() and handshakeError() are settled
  // once the constructor returns. On failure no thread is started.
  Impl(std::uint16_t port, const std::string& key, const std::string& tz) : ws_(io_) {
    namespace beast = boost::beast;
    beast::error_code error;
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(5));
    beast::get_lowest_layer(ws_).connect(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), error);
    if (!error) ws_.handshake("127.0.0.1:" + std::to_string(port), "/m/" + key + "/connect?tz=" + tz, error);
    if (error) {
      error_ = error;
      return;
    }
    // Without this the five-second deadline would carry over to the asynchronous read and end an
    // idle connection.
    beast::get_lowest_layer(ws_).expires_never();
    open_ = true;
    // The read must be queued before the thread starts: run() returns at once when it has no work.
    read();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Impl() {
    // Closing on the io thread makes the pending read fail; its handler queues no other, so run()
    // ends and the join can finish.
    boost::asio::post(io_, [this] {
      boost::beast::error_code ignored;
      boost::beast::get_lowest_layer(ws_).socket().close(ignored);
    });
    if (thread_.joinable()) thread_.join();
  }
  bool open() const { return open_; }
  boost::beast::error_code handshakeError() const { return error_; }

  // The next request message, or nothing within five seconds.
  std::optional<boost::json::object> next() {
    std::unique_lock lock(mutex_);
    // Messages come out in arrival order. One that is not a JSON object is used up too and gives
    // nothing, just as a timeout does.
    if (!changed_.wait_for(lock, std::chrono::seconds(5), [&] { return !received_.empty(); })) return std::nullopt;
    auto text = std::move(received_.front());
    received_.pop_front();
    boost::system::error_code error;
    auto value = boost::json::parse(text, error);
    if (error || !value.is_object()) return std::nullopt;
    return value.as_object();
  }
  std::size_t unread() {
    std::lock_guard lock(mutex_);
    return received_.size();
  }
  void reply(std::int64_t id, const std::string& body) {
    // The body travels as a JSON string inside the message: id 7 with {"v":3} becomes
    // {"id":7,"b":"{\"v\":3}"}.
    send(boost::json::serialize(boost::json::object{{"id", id}, {"b", body}}));
  }
  void send(std::string text, bool binary = false) {
    // Posting keeps writes off the caller's thread and in call order; the call returns before
    // anything is sent, and a failure is not reported.
    boost::asio::post(io_, [this, text = std::move(text), binary] {
      ws_.binary(binary);
      boost::beast::error_code ignored;
      ws_.write(boost::asio::buffer(text), ignored);  // small messages on loopback: quick
    });
  }
  // Builds the frames by hand and writes them beneath the WebSocket layer, so a test chooses each
  // opcode, final bit and cut itself.
  void sendFrames(const std::vector<Frame>& frames, std::size_t split = std::string::npos) {
    std::string bytes;
    for (const Frame& frame : frames) {
      const std::size_t size = frame.payload.size();
      // The top bit marks the last frame of a message: opcode 1 gives 0x81 when last, 0x01
      // otherwise.
      bytes.push_back(static_cast<char>((frame.last ? 0x80 : 0x00) | frame.opcode));
      if (size < 126) {
        bytes.push_back(static_cast<char>(0x80 | size));
      } else {
        // 126 announces a 16-bit length, high byte first: 300 bytes give 0xFE 0x01 0x2C. Payloads
        // must stay within 65535 bytes, the most this form can hold.
        bytes.push_back(static_cast<char>(0x80 | 126));
        bytes.push_back(static_cast<char>(size >> 8));
        bytes.push_back(static_cast<char>(size & 0xFF));
      }
      // Client frames must be masked, hence the 0x80 in the length byte. Each payload byte is
      // XORed with the key in turn: a leading 'H' (0x48) goes out as 0x5A.
      const char mask[4] = {0x12, 0x34, 0x56, 0x78};
      bytes.append(mask, 4);
      for (std::size_t i = 0; i < size; ++i) bytes.push_back(static_cast<char>(frame.payload[i] ^ mask[i % 4]));
    }
    boost::asio::post(io_, [this, bytes = std::move(bytes), split] {
      boost::beast::error_code ignored;
      auto& socket = boost::beast::get_lowest_layer(ws_).socket();
      const std::string_view all(bytes);
      boost::asio::write(socket, boost::asio::buffer(all.substr(0, split)), ignored);
      // With the default split the first write has sent everything; returning here also keeps
      // substr from throwing on a position past the end.
      if (split >= all.size()) return;
      // Long enough for the node to have read the first part on its own.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      // The sleep holds the io thread, so a message posted meanwhile follows this second part
      // instead of landing between the two.
      boost::asio::write(socket, boost::asio::buffer(all.substr(split)), ignored);
    });
  }
  // Ends the connection as a crash would: no close frame.
  void drop() {
    boost::asio::post(io_, [this] {
      boost::beast::error_code ignored;
      boost::beast::get_lowest_layer(ws_).socket().close(ignored);
    });
  }
  // Waits until the server has closed the connection; the close code it gave, if any.
  std::optional<std::uint16_t> waitClosed() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(5), [&] { return closed_; })) return std::nullopt;
    // Zero means the connection ended without a close frame, as after drop(); nothing at all means
    // it was still open after five seconds.
    return closeCode_;
  }

  void read() {
    ws_.async_read(buffer_, [this](boost::beast::error_code error, std::size_t) {
      std::lock_guard lock(mutex_);
      if (error) {
        closed_ = true;
        closeCode_ = ws_.reason().code;
        changed_.notify_all();
        return;
      }
      received_.push_back(boost::beast::buffers_to_string(buffer_.data()));
      // The next read appends to the same buffer, so without this each message would begin with
      // the ones before it.
      buffer_.consume(buffer_.size());
      changed_.notify_all();
      // Called with the mutex held, which is fine because async_read never runs its handler from
      // within the call.
      read();
    });
  }

  // Declared before the stream, which uses it and so must be destroyed first.
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  boost::beast::flat_buffer buffer_;
  boost::beast::error_code error_;
  bool open_ = false;
  std::thread thread_;
  // Guards the received messages, the closed flag and the close code, which the io thread and the
  // test's thread share.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> received_;
  bool closed_ = false;
  std::uint16_t closeCode_ = 0;
};

FakeComputer::FakeComputer(std::uint16_t port, const std::string& key, const std::string& tz)
    : impl_(std::make_unique<Impl>(port, key, tz)) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
FakeComputer::~FakeComputer() = default;
bool FakeComputer::open() const { return impl_->open(); }
// After a good handshake this is the message of a zero error code, not necessarily an empty
// string; open() tells success.
std::string FakeComputer::handshakeError() const { return impl_->handshakeError().message(); }
std::optional<boost::json::object> FakeComputer::next() { return impl_->next(); }
std::size_t FakeComputer::unread() { return impl_->unread(); }
void FakeComputer::reply(std::int64_t id, const std::string& body) { impl_->reply(id, body); }
void FakeComputer::send(std::string text, bool binary) { impl_->send(std::move(text), binary); }
void FakeComputer::sendFrames(const std::vector<Frame>& frames) { impl_->sendFrames(frames); }
// The split counts encoded bytes, not payload: a 5-byte payload makes 11 (2 of header, 4 of mask,
// 5 of data), and a split of 1 cuts the header itself.
void FakeComputer::sendFramesInTwo(const std::vector<Frame>& frames, std::size_t split) {
  impl_->sendFrames(frames, split);
}
void FakeComputer::drop() { impl_->drop(); }
std::optional<std::uint16_t> FakeComputer::waitClosed() { return impl_->waitClosed(); }

}  // namespace kestrova::relay_service::test
