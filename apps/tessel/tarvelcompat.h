// TarvelCompat: the client of the legacy host server "brannockd", which host
// mode uses once during start-up. A handle holds the server's IPC link and
// the last error; its operations connect (handshake and interface
// negotiation of "tarvelink-temp"), list the server's virtual machines,
// query their properties, say farewell, and name the errors. Called only by
// the host-mode set-up. Whatever the server sends, or its link going away,
// is an error of the call that met it, never the end of the process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The error codes a handle reports. The client itself sets only
// NOT_CONNECTED, VERSION_MISMATCH, CONNECTION_LOST, NOT_SUPPORTED and
// SERVER_FAILED; the others are names the server's side of the API shares.
enum TarvelCompatError : int {
  TARVELCOMPAT_OK = 0,
  TARVELCOMPAT_E_OUT_OF_MEMORY = -1,
  TARVELCOMPAT_E_NETWORK = -2,
  TARVELCOMPAT_E_INVALID_ARGS = -3,
  TARVELCOMPAT_E_PERMISSION = -4,
  TARVELCOMPAT_E_NOT_CONNECTED = -5,
  TARVELCOMPAT_E_VERSION_MISMATCH = -6,
  TARVELCOMPAT_E_TIMEOUT = -7,
  TARVELCOMPAT_E_BAD_VM_STATE = -8,
  TARVELCOMPAT_E_EXEC_FAILED = -9,
  TARVELCOMPAT_E_BAD_PROPERTY = -10,
  TARVELCOMPAT_E_NO_SUCH_VM = -11,
  TARVELCOMPAT_E_ALREADY_CONNECTED = -12,
  TARVELCOMPAT_E_CONNECTION_LOST = -13,
  TARVELCOMPAT_E_UNEXPECTED_RESPONSE = -14,
  TARVELCOMPAT_E_PROTOCOL = -15,
  TARVELCOMPAT_E_NEEDS_INPUT = -16,
  TARVELCOMPAT_E_NOT_SUPPORTED = -17,
  TARVELCOMPAT_E_BAD_CONFIG = -18,
  TARVELCOMPAT_E_VM_INIT_FAILED = -19,
  TARVELCOMPAT_E_VM_EXISTS = -20,
  TARVELCOMPAT_E_VM_UNAVAILABLE = -21,
  TARVELCOMPAT_E_NO_RESOURCES = -22,
  TARVELCOMPAT_E_PROXY = -23,
  // The server answered a query with its failure flag.
  TARVELCOMPAT_E_SERVER_FAILED = -999,
};

// How long each call to the server may take before its link is dropped.
constexpr int64_t TARVELCOMPAT_CALL_TIMEOUT_US = 120000000;

// The interface whose version the two sides agree on.
constexpr const char *TARVELCOMPAT_INTERFACE = "tarvelink-temp";

struct TarvelCompatHandle;

// A new handle without a link, or null when memory is short.
TarvelCompatHandle *TarvelCompat_Create();

// Takes descriptor fd as the server's link (TLS on the connecting side when
// ssl is set, else plain), runs the handshake and the interface
// negotiation. False with CONNECTION_LOST when the link went away, with
// VERSION_MISMATCH (and a detail saying which side is older) when the two
// sides share no version, the link then closed after a farewell, or with
// NOT_CONNECTED when fd is not an open descriptor.
bool TarvelCompat_Connect(TarvelCompatHandle *handle, int fd, bool ssl);

// The configuration paths of the server's virtual machines (empty when it
// has none), or nullopt with NOT_CONNECTED when there is no link or it went
// away during the call.
std::optional<std::vector<std::string>> TarvelCompat_EnumerateVMs(TarvelCompatHandle *handle);

// Asks for the named properties of the listed machines; values receives
// what the server answered (one value per machine and property; nullopt
// for a value it left out). False with NOT_CONNECTED without a link, or
// NOT_SUPPORTED when the server speaks interface major 5 or below (nothing
// is asked). A server that reports failure gives SERVER_FAILED, still with
// a true result and whatever values arrived.
bool TarvelCompat_QueryVMs(TarvelCompatHandle *handle, const std::vector<std::string> &paths,
                           const std::vector<std::string> &names,
                           std::vector<std::optional<std::string>> *values);

// One property of each listed machine: true only when the query succeeded,
// the server did not report failure, and exactly one value per path came.
bool TarvelCompat_GetVMProperty(TarvelCompatHandle *handle, const std::vector<std::string> &paths,
                                const std::string &name,
                                std::vector<std::optional<std::string>> *values);

// Says farewell and closes the link, if it is still up; the handle keeps
// its last error.
void TarvelCompat_Disconnect(TarvelCompatHandle *handle);

// Disconnects and frees the handle; null is allowed.
void TarvelCompat_Destroy(TarvelCompatHandle *handle);

// The fixed name of an error code ("Unknown error" outside the table).
const char *TarvelCompat_ErrorName(int code);

// The last error code; detail, when given, receives "name: detail" when the
// error has a detail, else the name alone.
int TarvelCompat_GetError(const TarvelCompatHandle *handle, std::string *detail);
