#pragma once
// A certificate authority made at test time, a server certificate it signed for the names given, and a client
// certificate it signed.

#include <string>
#include <vector>

namespace kestrova::test {

struct TestCertificates {
  std::string caPem;    // the authority's certificate, for the client to trust
  std::string certPem;  // the server's certificate
  std::string keyPem;   // the server's private key
  std::string clientCertPem;
  std::string clientKeyPem;
};

// `dnsNames` and `addresses` become the server certificate's subject alternative names.
TestCertificates makeTestCertificates(const std::vector<std::string>& dnsNames,
                                      const std::vector<std::string>& addresses = {});

}  // namespace kestrova::test
