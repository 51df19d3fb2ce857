#pragma once
// A certificate authority made at test time, and a server certificate it signed for the names given.

#include <string>
#include <vector>

namespace kestrova::test {

struct TestCertificates {
  std::string caPem;    // the authority's certificate, for the client to trust
  std::string certPem;  // the server's certificate
  std::string keyPem;   // the server's private key
};

// `dnsNames` and `addresses` become the server certificate's subject alternative names.
TestCertificates makeTestCertificates(const std::vector<std::string>& dnsNames,
                                      const std::vector<std::string>& addresses = {});

}  // namespace kestrova::test
