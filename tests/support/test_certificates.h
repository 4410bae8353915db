// TestCertificates: a throwaway PKI made when a test starts, with the
// openssl command: a CA, and under it a server certificate for 127.0.0.1
// and localhost, an expired one, one for another name, and a client
// certificate; plus a second CA that signed nothing the servers use. Keys
// are written with mode 0600.
#pragma once

#include <string>
#include <vector>

#include "support/child_process.h"

namespace halvoren::testing {

class TestCertificates {
 public:
  // Makes every file in a folder of `dir`. Throws std::runtime_error with
  // openssl's output when a step fails.
  explicit TestCertificates(const TempDir& dir);

  std::string Ca() const { return File("ca.pem"); }
  std::string OtherCa() const { return File("other-ca.pem"); }
  // "server", "expired", "other-name", "client": the certificate and its key.
  std::string Cert(const std::string& name) const { return File(name + ".pem"); }
  std::string Key(const std::string& name) const { return File(name + ".key"); }

  // The collector's options to serve TLS with certificate `name`, requiring
  // a client certificate signed by `client_ca` when given.
  std::vector<std::string> CollectorOptions(const std::string& name,
                                            const std::string& client_ca = "") const;

 private:
  std::string File(const std::string& name) const { return folder_ + "/" + name; }

  std::string folder_;
};

}  // namespace halvoren::testing
