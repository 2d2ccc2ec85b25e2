// Throwaway TLS material for one test, made by the openssl command-line tool
// in a private temporary directory: an authority, a server certificate it
// signed with its key, and an unrelated authority that must not be trusted.
#pragma once

#include <string>

#include "support/tempdir.h"

struct TlsCerts {
  TlsCerts();
  TempDir dir;
  bool ok = false;  // false when the tool failed
  std::string ca, cert, key, otherCa;
};

struct SecureSockPaths;
// Paths for a SecureSock that accepts with the server certificate and
// connects trusting `trust` (the certificates' authority by default).
SecureSockPaths TlsPathsFor(const TlsCerts &certs, const std::string &trust = "");
