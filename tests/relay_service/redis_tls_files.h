#pragma once
// Certificates for Redis over TLS, made at test time and written to a temporary folder: an authority, a server
// certificate for "localhost" only (so that 127.0.0.1 is the wrong name), a client certificate, and a second
// authority that signed nothing we meet.

#include "redis_server.h"
#include "relay/test_certificates.h"
#include "support/temp_home.h"

#include <fstream>
#include <string>

namespace kestrova::relay_service::test {

struct RedisTlsFiles {
  RedisTlsFiles() {
    const auto made = kestrova::test::makeTestCertificates({"localhost"});
    write(ca, made.caPem);
    write(cert, made.certPem);
    write(key, made.keyPem);
    write(clientCert, made.clientCertPem);
    write(clientKey, made.clientKeyPem);
    write(otherCa, kestrova::test::makeTestCertificates({"localhost"}).caPem);
  }
  // A server that speaks only TLS and asks clients for certificates as `authClients` says.
  RedisServerOptions server(const std::string& authClients = "no", const std::string& password = "") const {
    return RedisServerOptions{cert, key, ca, authClients, password};
  }

  kestrova::test::TempHome home;
  std::string ca = home.root() + "/ca.pem";
  std::string cert = home.root() + "/redis.pem";
  std::string key = home.root() + "/redis.key";
  std::string clientCert = home.root() + "/client.pem";
  std::string clientKey = home.root() + "/client.key";
  std::string otherCa = home.root() + "/other-ca.pem";

 private:
  static void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
};

}  // namespace kestrova::relay_service::test
