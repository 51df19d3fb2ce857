#include "common/tls_context.h"

#include <openssl/ssl.h>

namespace kestrova {

namespace {

namespace ssl = boost::asio::ssl;

ssl::context tlsContext(ssl::context::method method) {
  ssl::context context(method);
  SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
  return context;
}

}  // namespace

ssl::context tlsClientContext() {
  ssl::context context = tlsContext(ssl::context::tls_client);
  // Without a trust store every server fails the check below, which is the safe way to fail.
  boost::system::error_code ignored;
  context.set_default_verify_paths(ignored);
  context.set_verify_mode(ssl::verify_peer);
  return context;
}

ssl::context tlsServerContext() {
  ssl::context context = tlsContext(ssl::context::tls_server);
  context.set_options(ssl::context::default_workarounds);
  return context;
}

}  // namespace kestrova
