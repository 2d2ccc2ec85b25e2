// SecureSock owns one byte transport over a descriptor, plain or TLS, with
// the same read, write and close calls either way, and the process's TLS
// state (OpenSSL 3 loaded by name at run time, one connecting and one
// accepting context). The IPC transports and the overlapped I/O layer
// call it. It never reads a
// user-writable preference: the library directory and the trust file come
// from the host configuration layer only, and a connecting side always
// verifies the peer's certificate.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <sys/uio.h>

struct SecureSock;

// Once per process: loads libcrypto.so.3 and libssl.so.3 (the system's, else
// "<dir>/lib/<name>", else beside the executable, dir being the host
// setting key with defaultDir as default) and makes the contexts. Loading
// failures end the process through the panic path.
void SecureSock_Startup(const char *defaultDir, const char *key);
void SecureSock_Cleanup();
bool SecureSock_IsStarted();

SecureSock *SecureSock_New(int fd, bool ownsFd);
// 1 when the handshake completed within the deadline, else 0 with the record
// failed (every later read and write fails with EPERM); the log then has
// the failure text with the TLS library's reason, and SecureSock_Failure
// tells what failed.
int SecureSock_Connect(SecureSock *sock);
int SecureSock_Accept(SecureSock *sock);

// What made a handshake fail: the one a user can act on (a certificate
// that did not verify, or no trusted certificates to verify it with) apart
// from a peer that went away, one that does not speak TLS, and the rest.
enum SecureSockFailure : int {
  SECURESOCK_FAILED_NOT = 0,     // no handshake failed
  SECURESOCK_FAILED_UNVERIFIED,  // the peer's certificate was not verified
  SECURESOCK_FAILED_CLOSED,      // the peer closed its end during the handshake
  SECURESOCK_FAILED_TIMEOUT,     // the handshake did not end within the deadline
  SECURESOCK_FAILED_PROTOCOL,    // the peer sent what the TLS library refused
  SECURESOCK_FAILED_OTHER,       // this side's set-up (its certificate), an I/O error
};
// What failed, and in *reason (when given) why in a few words, the TLS
// library's reason where it gave one ("certificate verify failed (self-
// signed certificate)", "wrong version number").
SecureSockFailure SecureSock_Failure(const SecureSock *sock, std::string *reason = nullptr);
// What a handshake that failed this way would be told as (its certificate
// not in question): the TLS library's verdict on the last step (its
// SSL_get_error value), errno after it, and the first error code the
// library queued (0 when none), worded by the started library as a real
// failure's would be.
SecureSockFailure SecureSockClassifyForTest(int sslError, int err, unsigned long code,
                                            std::string *reason);
// Bytes read (0 at end of file) or -1 with errno: EAGAIN when the descriptor
// or the TLS session would block, EPERM for a failed record, EPROTO for a
// TLS fault (which also fails the record), else the system call's error.
ssize_t SecureSock_Read(SecureSock *sock, void *buf, size_t size);
ssize_t SecureSock_Write(SecureSock *sock, const void *buf, size_t length);
// Writes the pieces in order, as one gathered write on a plain descriptor
// and one record per piece under TLS (stopping at the first piece the
// session cannot take whole, to be written again from its start). The bytes
// written, or -1 with errno as SecureSock_Write when none could be.
ssize_t SecureSock_WriteV(SecureSock *sock, const struct iovec *pieces, int count);
int SecureSock_Pending(SecureSock *sock);
int SecureSock_Close(SecureSock *sock);
int SecureSock_GetFd(const SecureSock *sock);
bool SecureSock_IsEncrypted(const SecureSock *sock);
bool SecureSock_IsFailed(const SecureSock *sock);

// Where the accepting side's certificate and key and the connecting side's
// trusted certificates live, and the handshake deadline. Tests point these
// into their temporary directory; empty fields keep the defaults.
struct SecureSockPaths {
  std::string serverCert;
  std::string serverKey;
  std::string trustFile;
  int64_t handshakeTimeoutMs = 0;
};
void SecureSockSetPaths(const SecureSockPaths &paths);
