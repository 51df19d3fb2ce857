#pragma once
// The TLS settings of both ends of the relay, made in one place: TLS 1.2 or newer on either side.

#include <boost/asio/ssl/context.hpp>

namespace kestrova {

// A client's: checks the server's certificate chain against the system's authorities (more can be loaded with
// load_verify_file); the host name is checked per connection.
boost::asio::ssl::context tlsClientContext();

// A server's, still without its certificate and key.
boost::asio::ssl::context tlsServerContext();

}  // namespace kestrova
