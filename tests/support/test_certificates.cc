/*
 * Builds the test PKI by writing a shell script into the folder `pki` of a test's directory and
 * running it there with sh and openssl. The constructor does all of this before it returns, so the
 * path methods and CollectorOptions merely join names afterwards. The files belong to the TempDir
 * passed in and vanish with it, so it must outlive each process that still reads them.
 */
#include "support/test_certificates.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace halvoren::testing {
namespace {

// Makes a CA (its name, the file stem), then signs certificates with it.
// EC P-256 keys: quick to make on a busy machine.
constexpr const char* kScript = R"(set -e
cd "$1"
umask 077
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key"; }
ca() {
  key "$1"
  openssl req -x509 -new -key "$1.key" -out "$1.pem" -subj "/CN=$2" -days 2 \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
}
# sign NAME DAYS EXTENSIONS: a certificate signed by ca.pem.
sign() {
  key "$1"
  openssl req -new -key "$1.key" -out "$1.csr" -subj "/CN=$1"
  printf '%s\n' "$3" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days "$2" \
    -extfile "$1.ext" -out "$1.pem"
}
ca ca "Test CA"
ca other-ca "Other CA"
server='subjectAltName=IP:127.0.0.1,DNS:localhost
extendedKeyUsage=serverAuth'
sign server 2 "$server"
sign expired -1 "$server"
sign other-name 2 'subjectAltName=DNS:other.example
extendedKeyUsage=serverAuth'
sign client 2 'extendedKeyUsage=clientAuth'
)";

}  // namespace

TestCertificates::TestCertificates(const TempDir& dir) : folder_(dir.File("pki")) {
  std::filesystem::create_directories(folder_);
  const std::string script = File("make.sh");
  const std::string log = File("make.log");
  {
    std::FILE* f = std::fopen(script.c_str(), "w");
    if (f == nullptr) throw std::runtime_error("cannot write " + script);
    std::fputs(kScript, f);
    std::fclose(f);
  }
  // The folder becomes `$1` of the script. The paths reach the shell unquoted, so they must hold
  // no blanks or shell characters.
  const std::string command = "sh " + script + " " + folder_ + " >" + log + " 2>&1";
  // `set -e` ends the script at the first failing command with a nonzero status, and the log then
  // holds that command's message.
  if (std::system(command.c_str()) != 0) {
    throw std::runtime_error("making test certificates failed: " + ReadFile(log));
  }
}

std::vector<std::string> TestCertificates::CollectorOptions(const std::string& name,
                                                            const std::string& client_ca) const {
  std::vector<std::string> options = {"--tls-cert", Cert(name), "--tls-key", Key(name)};
  // An empty `client_ca` leaves the option out altogether.
  if (!client_ca.empty()) {
    options.push_back("--tls-client-ca");
    options.push_back(client_ca);
  }
  return options;
}

}  // namespace halvoren::testing
