/*
 * Carries a byte stream over a descriptor, plain until a TLS handshake succeeds and through
 * OpenSSL from then on. The library is loaded at run time into the process-wide gSSL, which also
 * holds one context for connecting and one for accepting. SecureSock_Startup must run before a
 * handshake; a record then goes from SecureSock_New through SecureSock_Connect or
 * SecureSock_Accept to reads and writes, and ends in SecureSock_Close. A failed handshake is
 * classified and its cause kept in the record, which then refuses further reads and writes.
 */
#include "vmdb/securesock.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "misc/fatal.h"
#include "misc/str.h"
#include "runtime/hostinfo.h"
#include "runtime/log.h"
#include "runtime/panic.h"
#include "runtime/preference.h"

// One connection's record. It comes from calloc and goes back with free, so members must be plain
// data that may start as zero bytes; a std::string here would never be constructed or destroyed.
struct SecureSock {
  // Null until a handshake is tried. It stays set after a failed handshake too, and
  // SecureSock_Close frees it.
  void *sslCnx;
  int fd;
  // Set only once a handshake has completed; it chooses between the library and plain read and
  // write.
  bool encrypted;
  bool ownsFd;
  // Never cleared once set: later reads and writes return -1 with EPERM.
  bool failed;
  // Why the handshake failed, kept for the caller that tells the user.
  SecureSockFailure failure;
  // Longer texts are cut to 191 characters plus the terminating null.
  char reason[192];
};

namespace {

// The OpenSSL entry points this layer uses, resolved by name.
struct SSLFns {
  // The signatures are written by hand, with void pointers for the library's opaque types. Resolve
  // casts each symbol to its slot's type unchecked, so a wrong signature here compiles and only
  // misbehaves at the call.
  const void *(*TLS_client_method)();
  const void *(*TLS_server_method)();
  void *(*SSL_CTX_new)(const void *);
  long (*SSL_CTX_ctrl)(void *, int, long, void *);
  void (*SSL_CTX_set_quiet_shutdown)(void *, int);
  uint64_t (*SSL_CTX_set_options)(void *, uint64_t);
  void (*SSL_CTX_free)(void *);
  int (*SSL_CTX_use_certificate_file)(void *, const char *, int);
  int (*SSL_CTX_use_PrivateKey_file)(void *, const char *, int);
  int (*SSL_CTX_check_private_key)(const void *);
  int (*SSL_CTX_load_verify_locations)(void *, const char *, const char *);
  void (*SSL_CTX_set_verify)(void *, int, void *);
  void *(*SSL_new)(void *);
  void (*SSL_set_connect_state)(void *);
  void (*SSL_set_accept_state)(void *);
  int (*SSL_set_fd)(void *, int);
  int (*SSL_do_handshake)(void *);
  int (*SSL_read)(void *, void *, int);
  int (*SSL_write)(void *, const void *, int);
  int (*SSL_shutdown)(void *);
  void (*SSL_free)(void *);
  int (*SSL_pending)(const void *);
  int (*SSL_get_error)(const void *, int);
  long (*SSL_get_verify_result)(const void *);
  int (*OPENSSL_init_ssl)(uint64_t, const void *);
  unsigned long (*ERR_get_error)();
  void (*ERR_error_string_n)(unsigned long, char *, size_t);
  const char *(*ERR_reason_error_string)(unsigned long);
  void (*ERR_clear_error)();
  const char *(*X509_verify_cert_error_string)(long);
};

// These repeat values of OpenSSL's header macros, since no OpenSSL header is included. They must
// agree with the library version that LoadFunctions opens.
constexpr int kSslErrorNone = 0;
constexpr int kSslErrorSsl = 1;
constexpr int kSslErrorWantRead = 2;
constexpr int kSslErrorWantWrite = 3;
constexpr int kSslErrorSyscall = 5;
constexpr int kSslErrorZeroReturn = 6;
constexpr int kCtrlMode = 33;
constexpr int kCtrlSessCacheMode = 44;
constexpr int kCtrlSetMinProto = 123;
constexpr long kModeAutoRetry = 4;
constexpr uint64_t kOpIgnoreUnexpectedEof = 1u << 7;
constexpr long kTls12 = 0x0303;
constexpr int kVerifyPeer = 1;
constexpr int kVerifyFailIfNoPeerCert = 2;
constexpr int kFiletypePem = 1;
constexpr long kX509VerifyOk = 0;
constexpr int64_t kDefaultHandshakeMs = 30000;

// The libraries and function table outlive SecureSock_Cleanup, while started covers only the
// contexts. A second start therefore reuses the loaded functions.
struct SSLState {
  bool started = false;
  void *cryptoLib = nullptr;
  void *sslLib = nullptr;
  SSLFns fn{};
  void *clientCtx = nullptr;
  void *serverCtx = nullptr;
  // Describes the present serverCtx, so it must go back to false whenever that context is freed or
  // replaced.
  bool serverCertLoaded = false;
  SecureSockPaths paths;
};

SSLState gSSL;

std::string ServerCert() {
  return gSSL.paths.serverCert.empty() ? "/etc/pellor/ssl/rui.crt" : gSSL.paths.serverCert;
}
std::string ServerKey() {
  return gSSL.paths.serverKey.empty() ? "/etc/pellor/ssl/rui.key" : gSSL.paths.serverKey;
}
// An explicitly set path wins, then the host preference, then the default, which is the same file
// as the default server certificate.
std::string TrustFile() {
  if (!gSSL.paths.trustFile.empty()) return gSSL.paths.trustFile;
  char *v = Preference_GetHostStringExpanded("/etc/pellor/ssl/rui.crt", "ssl.trustFile");
  std::string out = v != nullptr ? v : "/etc/pellor/ssl/rui.crt";
  free(v);
  return out;
}

// An error code's library and reason, as the library's own header macros
// take them apart (they are not exported, so they are spelt out here).
constexpr unsigned long kErrSystemFlag = 0x80000000ul;
constexpr int kErrLibSys = 2;
constexpr int kErrLibSsl = 20;
constexpr int kSslReasonUnexpectedEof = 294;

// A packed code keeps the library number in the eight bits above the low 23, which hold the
// reason. For example, 0x0A000126 gives library 20 and reason 0x126, or 294: the unexpected end of
// file tested below. With the system flag set, the low 31 bits are an errno value instead.
int ErrorLibrary(unsigned long e) {
  return (e & kErrSystemFlag) != 0 ? kErrLibSys : static_cast<int>((e >> 23) & 0xff);
}
int ErrorReason(unsigned long e) {
  return static_cast<int>((e & kErrSystemFlag) != 0 ? e & 0x7fffffff : e & 0x7fffff);
}

// Logs the library's error queue and empties it; the reason of its first
// entry that names one ("certificate verify failed"), else "", and that
// entry's code in *code (0 when none names one).
std::string LogSSLErrors(unsigned long *code = nullptr) {
  std::string first;
  if (code != nullptr) *code = 0;
  // The table is empty until the library has been loaded.
  if (gSSL.fn.ERR_get_error == nullptr) return first;
  unsigned long e;
  // Each call takes the oldest entry off the queue. The loop goes on after a reason is found, so
  // that no leftover entry is blamed for a later failure.
  while ((e = gSSL.fn.ERR_get_error()) != 0) {
    char text[256];
    gSSL.fn.ERR_error_string_n(e, text, sizeof text);
    Log_Printf("SSL Error: %s\n", text);
    const char *reason = gSSL.fn.ERR_reason_error_string(e);
    if (first.empty() && reason != nullptr) {
      first = reason;
      if (code != nullptr) *code = e;
    }
  }
  return first;
}

// The system's copy first; then the product's directory; then the
// executable's own directory.
void *LoadLibrary(const char *dir, const char *name) {
  // A bare name makes the loader use its own search path; the fallbacks below pass a path with a
  // directory.
  void *h = dlopen(name, RTLD_GLOBAL | RTLD_LAZY);
  if (h != nullptr) return h;
  std::string tried = std::string(dir) + "/lib/" + name;
  h = dlopen(tried.c_str(), RTLD_GLOBAL | RTLD_LAZY);
  if (h != nullptr) return h;
  char *exe = Hostinfo_ExecutablePath();
  if (exe != nullptr) {
    std::string path = exe;
    free(exe);
    size_t slash = path.rfind('/');
    // Without a slash in the executable's path there is no directory to use, so the bare name is
    // tried again.
    tried = slash == std::string::npos ? name : path.substr(0, slash) + "/" + name;
    h = dlopen(tried.c_str(), RTLD_GLOBAL | RTLD_LAZY);
    if (h != nullptr) return h;
  }
  const char *err = dlerror();
  Panic_Exit("SSLLoadSharedLibrary: Failed to load library %s:%s\n", tried.c_str(),
             err != nullptr ? err : "");
}

template <typename F>
void Resolve(void *lib, const char *name, F *slot) {
  // Clears any older error, so that what dlerror gives after dlsym belongs to this lookup.
  dlerror();
  void *p = dlsym(lib, name);
  const char *err = dlerror();
  if (p == nullptr || err != nullptr) {
    Panic_Exit("SSLInitFnPtr: Failed to resolve %s: %s\n", name, err != nullptr ? err : "");
  }
  *slot = reinterpret_cast<F>(p);
}

void LoadFunctions(const char *dir) {
  // libssl depends on libcrypto, so libcrypto goes first: a copy found only in a fallback
  // directory is then already loaded when libssl asks for it.
  gSSL.cryptoLib = LoadLibrary(dir, "libcrypto.so.3");
  gSSL.sslLib = LoadLibrary(dir, "libssl.so.3");
  SSLFns &f = gSSL.fn;
  void *s = gSSL.sslLib;
  void *c = gSSL.cryptoLib;
// One token gives both the symbol's name and its slot, so the two cannot drift apart. A new entry
// point needs a member in SSLFns and a line here.
#define RESOLVE(lib, name) Resolve(lib, #name, &f.name)
  RESOLVE(s, TLS_client_method);
  RESOLVE(s, TLS_server_method);
  RESOLVE(s, SSL_CTX_new);
  RESOLVE(s, SSL_CTX_ctrl);
  RESOLVE(s, SSL_CTX_set_quiet_shutdown);
  RESOLVE(s, SSL_CTX_set_options);
  RESOLVE(s, SSL_CTX_free);
  RESOLVE(s, SSL_CTX_use_certificate_file);
  RESOLVE(s, SSL_CTX_use_PrivateKey_file);
  RESOLVE(s, SSL_CTX_check_private_key);
  RESOLVE(s, SSL_CTX_load_verify_locations);
  RESOLVE(s, SSL_CTX_set_verify);
  RESOLVE(s, SSL_new);
  RESOLVE(s, SSL_set_connect_state);
  RESOLVE(s, SSL_set_accept_state);
  RESOLVE(s, SSL_set_fd);
  RESOLVE(s, SSL_do_handshake);
  RESOLVE(s, SSL_read);
  RESOLVE(s, SSL_write);
  RESOLVE(s, SSL_shutdown);
  RESOLVE(s, SSL_free);
  RESOLVE(s, SSL_pending);
  RESOLVE(s, SSL_get_error);
  RESOLVE(s, SSL_get_verify_result);
  RESOLVE(s, OPENSSL_init_ssl);
  RESOLVE(c, ERR_get_error);
  RESOLVE(c, ERR_error_string_n);
  RESOLVE(c, ERR_reason_error_string);
  RESOLVE(c, ERR_clear_error);
  RESOLVE(c, X509_verify_cert_error_string);
#undef RESOLVE
}

void *MakeContext(const void *method) {
  void *ctx = gSSL.fn.SSL_CTX_new(method);
  if (ctx == nullptr) {
    LogSSLErrors();
    Panic_Exit("Error Starting Up SSL context\n");
  }
  // The header offers these settings as macros over SSL_CTX_ctrl, so they are made by command
  // number: TLS 1.2 as the lowest version, automatic retry after records that carry no application
  // data, and no session cache.
  gSSL.fn.SSL_CTX_ctrl(ctx, kCtrlSetMinProto, kTls12, nullptr);
  gSSL.fn.SSL_CTX_ctrl(ctx, kCtrlMode, kModeAutoRetry, nullptr);
  gSSL.fn.SSL_CTX_ctrl(ctx, kCtrlSessCacheMode, 0, nullptr);
  gSSL.fn.SSL_CTX_set_quiet_shutdown(ctx, 1);
  // Quiet shutdown sends no close notice, so a peer's plain close is its
  // end of file, not a fault.
  gSSL.fn.SSL_CTX_set_options(ctx, kOpIgnoreUnexpectedEof);
  return ctx;
}

// Zero or a negative setting means the default. The paths are read at each handshake, so a new
// timeout applies from the next one.
int64_t HandshakeDeadlineMs() {
  return gSSL.paths.handshakeTimeoutMs > 0 ? gSSL.paths.handshakeTimeoutMs : kDefaultHandshakeMs;
}

// How a handshake ended: the library's last verdict, errno with it, and
// whether the deadline passed first.
struct HandshakeEnd {
  bool ok = false;
  int sslError = kSslErrorNone;
  int err = 0;
  bool timedOut = false;
};

// Runs the handshake on a non-blocking descriptor until it completes, fails
// or the deadline passes; the descriptor's own mode is restored.
HandshakeEnd Handshake(SecureSock *sock) {
  HandshakeEnd end;
  int flags = fcntl(sock->fd, F_GETFL);
  // On a blocking descriptor a silent peer could hold SSL_do_handshake past the deadline;
  // non-blocking, it returns and the wait happens in poll below.
  if (flags >= 0) fcntl(sock->fd, F_SETFL, flags | O_NONBLOCK);
  // The clock counts microseconds, so the default of 30000 ms becomes 30000000. The deadline
  // covers the whole handshake and is not restarted by progress.
  int64_t deadline = Hostinfo_MonotonicUs() + HandshakeDeadlineMs() * 1000;
  // Only this handshake's errors explain its failure.
  gSSL.fn.ERR_clear_error();
  for (;;) {
    // A system-call failure that leaves errno at zero means the peer closed; a stale value would
    // hide that.
    errno = 0;
    int r = gSSL.fn.SSL_do_handshake(sock->sslCnx);
    if (r == 1) {
      end.ok = true;
      break;
    }
    // Saved at once, before other calls can change errno.
    end.err = errno;
    end.sslError = gSSL.fn.SSL_get_error(sock->sslCnx, r);
    // Only these two verdicts mean that the handshake can go on once the descriptor is ready;
    // success has already left the loop.
    if (end.sslError != kSslErrorWantRead && end.sslError != kSslErrorWantWrite) break;
    int64_t left = deadline - Hostinfo_MonotonicUs();
    if (left <= 0) {
      Log_Printf("SSL: handshake timed out\n");
      end.timedOut = true;
      break;
    }
    struct pollfd pfd = {
        sock->fd, static_cast<short>(end.sslError == kSslErrorWantRead ? POLLIN : POLLOUT), 0};
    // Rounded up to a whole millisecond: 500 microseconds left would otherwise become a zero
    // timeout and spin. With 2500 left, the wait is 3 ms.
    int n = poll(&pfd, 1, static_cast<int>(left / 1000) + 1);
    // An interrupted or expired wait is no failure here. The loop tries the handshake once more
    // and then lets the deadline check decide.
    if (n < 0 && errno != EINTR) {
      end.sslError = kSslErrorSyscall;
      end.err = errno;
      break;
    }
  }
  // Reached on success and on failure alike, since every exit from the loop is a break. It is
  // skipped when the flags could not be read.
  if (flags >= 0) fcntl(sock->fd, F_SETFL, flags);
  return end;
}

// Logs the failure text with the reason, keeps both for the caller and
// fails the record.
int FailHandshake(SecureSock *sock, SecureSockFailure failure, const char *what,
                  const std::string &reason) {
  if (reason.empty()) {
    Log_Printf("%s\n", what);
  } else {
    Log_Printf("%s: %s\n", what, reason.c_str());
  }
  sock->failure = failure;
  // The copy goes through a "%s" format because the reason may hold percent signs from library
  // text or a path.
  snprintf(sock->reason, sizeof sock->reason, "%s", reason.c_str());
  sock->failed = true;
  // Zero is the failure result of SecureSock_Connect and SecureSock_Accept, which return this
  // value directly.
  return 0;
}

// A failure of this side's own set-up, before any byte was exchanged.
int FailSetup(SecureSock *sock, const char *what) {
  return FailHandshake(sock, SECURESOCK_FAILED_OTHER, what, LogSSLErrors());
}

// What a failed handshake comes to, and in a few words why.
struct HandshakeVerdict {
  SecureSockFailure failure;
  std::string reason;
};

// Sorts out why a handshake ended without a session, from how it ended, the
// verification's result (with its text) and the library's first reason
// (its code and text): a certificate the verification refused comes first,
// whatever else the library said; a peer that closed its end is no
// protocol fault of its own.
HandshakeVerdict ClassifyHandshakeEnd(const HandshakeEnd &end, long verify,
                                      const char *verifyDetail, unsigned long code,
                                      const std::string &library) {
  // The timeout is tested even before the verification result, as the handshake never reached an
  // end that the other arguments could explain.
  if (end.timedOut) return {SECURESOCK_FAILED_TIMEOUT, "the handshake timed out"};
  if (verify != kX509VerifyOk) {
    // The verification text goes in brackets after the general reason, as in "certificate verify
    // failed (certificate has expired)".
    std::string reason = library.empty() ? "certificate verify failed" : library;
    if (verifyDetail != nullptr) reason += std::string(" (") + verifyDetail + ")";
    return {SECURESOCK_FAILED_UNVERIFIED, reason};
  }
  // By the reason's code: its text is the library's to word.
  bool eof = ErrorLibrary(code) == kErrLibSsl && ErrorReason(code) == kSslReasonUnexpectedEof;
  // Three signs of a closed link: a close notice, the library's unexpected-end reason, or a
  // system-call failure with nothing queued and errno zero, EPIPE or ECONNRESET. Another errno,
  // such as ETIMEDOUT, falls through to the last return and is reported by its own text.
  bool closed = end.sslError == kSslErrorZeroReturn || eof ||
                (end.sslError == kSslErrorSyscall && library.empty() &&
                 (end.err == 0 || end.err == EPIPE || end.err == ECONNRESET));
  if (closed) {
    return {SECURESOCK_FAILED_CLOSED, "the peer closed the link during the handshake"};
  }
  if (!library.empty()) return {SECURESOCK_FAILED_PROTOCOL, library};
  // Nothing was queued, so errno is the best explanation left; without one, the verdict's number
  // is given, as in "TLS error 1".
  return {SECURESOCK_FAILED_OTHER,
          end.err != 0 ? strerror(end.err) : "TLS error " + std::to_string(end.sslError)};
}

int FailEndedHandshake(SecureSock *sock, const HandshakeEnd &end, const char *what) {
  unsigned long code = 0;
  std::string library = LogSSLErrors(&code);
  // The library also gives the OK result when no peer certificate was presented, so a handshake
  // that broke off earlier is judged by its other signs.
  long verify = end.timedOut ? kX509VerifyOk : gSSL.fn.SSL_get_verify_result(sock->sslCnx);
  const char *detail =
      verify != kX509VerifyOk ? gSSL.fn.X509_verify_cert_error_string(verify) : nullptr;
  HandshakeVerdict v = ClassifyHandshakeEnd(end, verify, detail, code, library);
  return FailHandshake(sock, v.failure, what, v.reason);
}

// Maps a failed TLS read or write: only want-read and want-write look like
// a descriptor that would block; anything else is final.
ssize_t HandleIOError(SecureSock *sock, int result, bool reading) {
  // SSL_get_error also looks at the thread's error queue, so it has to run before LogSSLErrors
  // empties it. Callers clear the queue before their read or write for the same reason.
  int err = gSSL.fn.SSL_get_error(sock->sslCnx, result);
  if (err == kSslErrorWantRead || err == kSslErrorWantWrite) {
    // The record is not marked failed, so the caller can wait for the descriptor and try again.
    errno = EAGAIN;
    return -1;
  }
  // A close notice is an ordinary end of file for a reader, while a writer falls through to the
  // failure below.
  if (reading && err == kSslErrorZeroReturn) return 0;
  // End of file without a close notice: the callers zero errno first, so zero here means no system
  // error was reported.
  if (err == kSslErrorSyscall && errno == 0 && reading) return 0;
  if (err == kSslErrorSsl) Log_Printf("SSL: Unknown SSL Error\n");
  LogSSLErrors();
  int saved = err == kSslErrorSyscall && errno != 0 ? errno : EPROTO;
  // The TLS session cannot continue after such an error, so the whole record is closed to further
  // reads and writes.
  sock->failed = true;
  errno = saved;
  return -1;
}

}  // namespace

// May be called before or after start-up. Before it, the paths are only stored; after it, both
// contexts are rebuilt, and the next accept loads the certificate and key again.
void SecureSockSetPaths(const SecureSockPaths &paths) {
  gSSL.paths = paths;
  gSSL.serverCertLoaded = false;
  if (gSSL.started) {
    // A new trust file or certificate takes effect on fresh contexts.
    gSSL.fn.SSL_CTX_free(gSSL.clientCtx);
    // The library counts references to a context, so connections already made from the old one
    // keep it alive until they are freed.
    gSSL.fn.SSL_CTX_free(gSSL.serverCtx);
    gSSL.clientCtx = MakeContext(gSSL.fn.TLS_client_method());
    gSSL.serverCtx = MakeContext(gSSL.fn.TLS_server_method());
  }
}

// A second call while started does nothing. After a cleanup the libraries are still loaded, so
// both arguments are ignored and only the contexts are made again.
void SecureSock_Startup(const char *defaultDir, const char *key) {
  if (gSSL.started) return;
  if (gSSL.sslLib == nullptr) {
    // The preference named by key overrides defaultDir. The result is the directory LoadLibrary
    // falls back to when the system has no copy.
    char *dir = Preference_GetHostStringExpanded(defaultDir, key);
    ASSERT(dir != nullptr);
    LoadFunctions(dir);
    free(dir);
    gSSL.fn.OPENSSL_init_ssl(0, nullptr);
  }
  gSSL.clientCtx = MakeContext(gSSL.fn.TLS_client_method());
  gSSL.serverCtx = MakeContext(gSSL.fn.TLS_server_method());
  gSSL.started = true;
}

// Frees the contexts but keeps the libraries open and the function table filled, because records
// still open need them for reading, writing and closing.
void SecureSock_Cleanup() {
  if (!gSSL.started) return;
  gSSL.fn.SSL_CTX_free(gSSL.clientCtx);
  gSSL.fn.SSL_CTX_free(gSSL.serverCtx);
  gSSL.clientCtx = gSSL.serverCtx = nullptr;
  gSSL.serverCertLoaded = false;
  gSSL.started = false;
}

bool SecureSock_IsStarted() { return gSSL.started; }

// Only wraps the descriptor: until a handshake succeeds, reads and writes pass straight through it
// in plain form. With ownsFd false, closing the record leaves the descriptor open.
SecureSock *SecureSock_New(int fd, bool ownsFd) {
  SecureSock *sock = static_cast<SecureSock *>(calloc(1, sizeof(SecureSock)));
  ASSERT_MEM_ALLOC(sock);
  sock->fd = fd;
  sock->ownsFd = ownsFd;
  return sock;
}

int SecureSock_Connect(SecureSock *sock) {
  ASSERT(gSSL.started);
  std::string trust = TrustFile();
  // Done at each connect and not at start-up, so a process that only accepts never needs a trust
  // file.
  if (gSSL.fn.SSL_CTX_load_verify_locations(gSSL.clientCtx, trust.c_str(), nullptr) != 1) {
    // Nothing to verify the peer with: no peer can be verified.
    std::string library = LogSSLErrors();
    std::string reason = "no trusted certificates in " + trust;
    if (!library.empty()) reason += " (" + library + ")";
    return FailHandshake(sock, SECURESOCK_FAILED_UNVERIFIED, "SSL: connect failed", reason);
  }
  // Makes the handshake itself fail when the server's certificate does not verify;
  // FailEndedHandshake then finds the cause in the verification result.
  gSSL.fn.SSL_CTX_set_verify(gSSL.clientCtx, kVerifyPeer, nullptr);
  sock->sslCnx = gSSL.fn.SSL_new(gSSL.clientCtx);
  if (sock->sslCnx == nullptr) return FailSetup(sock, "Error creating sslCnx from ssl_ctx");
  gSSL.fn.SSL_set_connect_state(sock->sslCnx);
  if (gSSL.fn.SSL_set_fd(sock->sslCnx, sock->fd) != 1) {
    return FailSetup(sock, "Error setting fd for SSL connection");
  }
  HandshakeEnd end = Handshake(sock);
  if (!end.ok) return FailEndedHandshake(sock, end, "SSL: connect failed");
  // Set after Handshake has restored the descriptor's mode, so later reads and writes block or not
  // as the caller had arranged.
  sock->encrypted = true;
  return 1;
}

int SecureSock_Accept(SecureSock *sock) {
  ASSERT(gSSL.started);
  // The certificate and key are loaded at the first accept on a context and shared by the later
  // ones.
  if (!gSSL.serverCertLoaded) {
    std::string cert = ServerCert(), key = ServerKey();
    bool loaded =
        gSSL.fn.SSL_CTX_use_certificate_file(gSSL.serverCtx, cert.c_str(), kFiletypePem) == 1 &&
        gSSL.fn.SSL_CTX_use_PrivateKey_file(gSSL.serverCtx, key.c_str(), kFiletypePem) == 1;
    if (!loaded) return FailSetup(sock, "Error loading server certificate");
    if (gSSL.fn.SSL_CTX_check_private_key(gSSL.serverCtx) != 1) {
      return FailSetup(sock, "Error verifying server certificate");
    }
    // Set only after the key has been checked against the certificate, so a failure in any of the
    // steps is tried again at the next accept.
    gSSL.serverCertLoaded = true;
  }
  sock->sslCnx = gSSL.fn.SSL_new(gSSL.serverCtx);
  if (sock->sslCnx == nullptr) return FailSetup(sock, "Error Creating SSL connection structure");
  gSSL.fn.SSL_set_accept_state(sock->sslCnx);
  if (gSSL.fn.SSL_set_fd(sock->sslCnx, sock->fd) != 1) {
    return FailSetup(sock, "Error setting fd for SSL connection");
  }
  HandshakeEnd end = Handshake(sock);
  if (!end.ok) return FailEndedHandshake(sock, end, "SSL: accept failed");
  sock->encrypted = true;
  return 1;
}

ssize_t SecureSock_Read(SecureSock *sock, void *buf, size_t size) {
  if (sock->failed) {
    errno = EPERM;
    return -1;
  }
  // Also the path before a handshake, when whatever the peer sends is delivered as it stands.
  if (!sock->encrypted) return read(sock->fd, buf, size);
  gSSL.fn.ERR_clear_error();
  errno = 0;
  // The library takes an int length, so a larger request is cut: asking for 3 GiB reads at most
  // 2147483647 bytes. The caller sees an ordinary short read.
  int n = gSSL.fn.SSL_read(sock->sslCnx, buf, static_cast<int>(size > INT32_MAX ? INT32_MAX : size));
  return n > 0 ? n : HandleIOError(sock, n, true);
}

ssize_t SecureSock_Write(SecureSock *sock, const void *buf, size_t length) {
  if (sock->failed) {
    errno = EPERM;
    return -1;
  }
  if (!sock->encrypted) return write(sock->fd, buf, length);
  // The queue and errno are cleared just before the call, so that HandleIOError judges this write
  // alone.
  gSSL.fn.ERR_clear_error();
  errno = 0;
  int n = gSSL.fn.SSL_write(sock->sslCnx, buf,
                            static_cast<int>(length > INT32_MAX ? INT32_MAX : length));
  return n > 0 ? n : HandleIOError(sock, n, false);
}

// Encrypted pieces go out one by one through SecureSock_Write, as the library has no gathering
// write in the table; the result can be short, as with writev.
ssize_t SecureSock_WriteV(SecureSock *sock, const struct iovec *pieces, int count) {
  if (sock->failed) {
    errno = EPERM;
    return -1;
  }
  if (!sock->encrypted) return writev(sock->fd, pieces, count);
  ssize_t total = 0;
  for (int i = 0; i < count; ++i) {
    ssize_t n = SecureSock_Write(sock, pieces[i].iov_base, pieces[i].iov_len);
    // Bytes already sent must be reported, or the caller would send them twice. If a 10-byte piece
    // goes out and the next would block, the result is 10, and the caller meets the error on its
    // next call.
    if (n < 0) return total > 0 ? total : n;
    total += n;
    // Going on to the next piece after a short write would leave a gap in the stream.
    if (static_cast<size_t>(n) < pieces[i].iov_len) break;
  }
  return total;
}

// Counts bytes already decrypted and held inside the library. Polling the descriptor does not show
// them, so a caller that waits should look here first.
int SecureSock_Pending(SecureSock *sock) {
  return sock->encrypted ? gSSL.fn.SSL_pending(sock->sslCnx) : 0;
}

int SecureSock_Close(SecureSock *sock) {
  if (sock == nullptr) return 0;
  if (sock->sslCnx != nullptr) {
    // A shutdown is not allowed after a fatal error or on an unfinished handshake. With quiet
    // shutdown set on the context, it sends nothing to the peer.
    if (sock->encrypted && !sock->failed) gSSL.fn.SSL_shutdown(sock->sslCnx);
    gSSL.fn.SSL_free(sock->sslCnx);
  }
  // SSL_set_fd does not hand the descriptor to the library, so SSL_free leaves it open and closing
  // it is decided here. The result is close's own, or 0 for a borrowed descriptor.
  int r = sock->ownsFd ? close(sock->fd) : 0;
  free(sock);
  return r;
}

int SecureSock_GetFd(const SecureSock *sock) { return sock->fd; }
bool SecureSock_IsEncrypted(const SecureSock *sock) { return sock->encrypted; }
bool SecureSock_IsFailed(const SecureSock *sock) { return sock->failed; }

// Tells about the handshake only: a failed read or write marks the record failed but leaves the
// failure and reason unchanged.
SecureSockFailure SecureSock_Failure(const SecureSock *sock, std::string *reason) {
  if (reason != nullptr) *reason = sock->reason;
  return sock->failure;
}

// Runs the classification on made-up results without a connection. The verification result is
// fixed at OK and no timeout is set, so those two outcomes cannot come from here. It needs the
// started library for the reason texts.
SecureSockFailure SecureSockClassifyForTest(int sslError, int err, unsigned long code,
                                            std::string *reason) {
  ASSERT(gSSL.started);
  HandshakeEnd end;
  end.sslError = sslError;
  end.err = err;
  const char *text = code != 0 ? gSSL.fn.ERR_reason_error_string(code) : nullptr;
  // A code without a text is passed as 0, just as LogSSLErrors reports a queue in which no entry
  // names a reason.
  HandshakeVerdict v = ClassifyHandshakeEnd(end, kX509VerifyOk, nullptr, text != nullptr ? code : 0,
                                            text != nullptr ? text : "");
  if (reason != nullptr) *reason = v.reason;
  return v.failure;
}
