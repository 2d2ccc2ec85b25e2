/*
 * Generates the test certificates by running one chained shell command in the private directory,
 * then records the resulting file paths. The files vanish with the TlsCerts object, so paths taken
 * from it are usable only while it lives.
 */
#include "support/tls_certs.h"

#include <cstdlib>

#include "vmdb/securesock.h"

TlsCerts::TlsCerts() {
  // This local hides the member of the same name, hence this->key below.
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  std::string cmd = "(cd '" + dir.path() + "' && openssl req -x509 " + key +
                    " -keyout ca.key -out ca.crt -days 2 -subj /CN=test-ca"
                    " && openssl req " + key + " -keyout srv.key -out srv.csr -subj /CN=rui"
                    " && openssl x509 -req -in srv.csr -CA ca.crt -CAkey ca.key"
                    " -CAcreateserial -out srv.crt -days 2"
                    " && openssl req -x509 " + key +
                    " -keyout other.key -out other.crt -days 2 -subj /CN=other-ca)"
                    " >/dev/null 2>&1";
  // The && chain stops at the first failing step, so ok means that every file was made. The paths
  // are filled in either way.
  ok = system(cmd.c_str()) == 0;
  ca = dir.Path("ca.crt");
  cert = dir.Path("srv.crt");
  this->key = dir.Path("srv.key");
  otherCa = dir.Path("other.crt");
}

SecureSockPaths TlsPathsFor(const TlsCerts &certs, const std::string &trust) {
  SecureSockPaths paths;
  paths.serverCert = certs.cert;
  paths.serverKey = certs.key;
  paths.trustFile = trust.empty() ? certs.ca : trust;
  return paths;
}
