#include "tessel/tarvelcompat.h"

#include <array>
#include <cstdlib>
#include <fcntl.h>
#include <new>

#include "ipc/ipcthread.h"
#include "ipc/ipcversion.h"
#include "ipc/orkfer.h"
#include "ipc/transport.h"
#include "misc/fatal.h"
#include "misc/str.h"
#include "runtime/log.h"
#include "runtime/panic.h"
#include "tessel/ipcnames.h"
#include "tessel/ipcsend.h"
#include "tessel/peerversion.h"

// Fatal texts name this file by its fixed number, as the product's support
// tables know it.
#undef SOURCE_FILE_ID
#define SOURCE_FILE_ID 4515

namespace {

constexpr int kMsgEnumerate = TesselMsgNumber("Brannockd_Enumerate");
constexpr int kMsgVMQuery = TesselMsgNumber("Brannockd_VMQuery");

constexpr std::array<const char *, 24> kErrorNames = {
    "Success",
    "Out of memory",
    "Network failure",
    "Invalid arguments",
    "Permission denied",
    "Not connected",
    "Version mismatch",
    "Timeout",
    "Invalid operation for virtual machine's current state",
    "Could not exec pellor-wespind",
    "The specified property or variable is invalid or undefined",
    "No such virtual machine",
    "Already connected",
    "Connection lost",
    "Unexpected response from pellor-wespind",
    "Protocol error",
    "Virtual machine requires user input to continue",
    "Operation not supported",
    "Configuration file is invalid",
    "Virtual machine failed to initialize",
    "Virtual machine already exists",
    "Virtual machine is unavailable",
    "Insufficient resources to complete operation",
    "Proxy failure",
};

}  // namespace

struct TarvelCompatHandle {
  // Null before connecting, and once the IPC library has disposed of the
  // thread (it does so on its own after the link went away).
  IPCThread *thread = nullptr;
  int errorCode = TARVELCOMPAT_OK;
  std::optional<std::string> errorDetail;
};

namespace {

void ClearError(TarvelCompatHandle *h) {
  h->errorCode = TARVELCOMPAT_OK;
  h->errorDetail.reset();
}

void SetError(TarvelCompatHandle *h, int code, std::optional<std::string> detail = std::nullopt) {
  h->errorCode = code;
  h->errorDetail = std::move(detail);
}

bool Connected(const TarvelCompatHandle *h) {
  return h->thread != nullptr && !IPC_ThreadVanished(h->thread);
}

// The library's own disconnect callback ends the process when a peer goes
// without farewell; losing the host server only fails the call under way.
void ServerLinkLost(IPCThread *thread, void *, bool unexpected) {
  Log_Printf("TarvelCompat: the link to the \"%s\" thread ended%s.\n", IPC_ThreadName(thread),
             unexpected ? " unexpectedly" : "");
}

// The thread record goes when the library disposes of it; the handle must
// not keep its address.
void ServerThreadDisposed(IPCThread *thread, void *data) {
  static_cast<TarvelCompatHandle *>(data)->thread = nullptr;
  IPC_FreeThread(thread);
}

// Hands a thread that this handle no longer follows back to the library's
// defaults, so that nothing calls into a freed handle.
void ReleaseThread(TarvelCompatHandle *h) {
  if (h->thread == nullptr) return;
  IPC_SetDisposeCallback(h->thread, nullptr, nullptr);
  h->thread = nullptr;
}

std::string MismatchDetail(int peerMajor, int peerMinor) {
  if (peerMajor == 0 && peerMinor == 0) {
    return "This Pellor TarvelCompat API is older than the server with which you are trying to "
           "connect (protocol mismatch).  You may to update your TarvelCompat API.\n";
  }
  // Against the newest interface this side offers.
  const IPCVersionRow *newest = IPCVersionNewest();
  bool newer = IPC_CompareVersions(newest->major, newest->minor, peerMajor, peerMinor) >= 0;
  char text[1024];
  Str_TryFormat(text, sizeof text,
                "This Pellor TarvelCompat API is %s than the server with which you are trying to "
                "connect (interface mismatch).  You may want to update the Pellor %s.\n",
                newer ? "newer" : "older", newer ? "server" : "TarvelCompat API");
  return text;
}

// Copies a string array the library allocated into owned values and frees it.
std::vector<std::optional<std::string>> TakeStrings(char **strs, int32_t count) {
  std::vector<std::optional<std::string>> out;
  for (int32_t k = 0; k < count && strs != nullptr; k++) {
    if (strs[k] != nullptr) out.emplace_back(strs[k]);
    else out.emplace_back(std::nullopt);
    free(strs[k]);
  }
  free(strs);
  return out;
}

}  // namespace

TarvelCompatHandle *TarvelCompat_Create() { return new (std::nothrow) TarvelCompatHandle(); }

bool TarvelCompat_Connect(TarvelCompatHandle *h, int fd, bool ssl) {
  ClearError(h);
  // The library takes any descriptor it is given as a fatal programming
  // error when it is not open; a missing link is the caller's input.
  if (fd < 0 || fcntl(fd, F_GETFL) < 0) {
    SetError(h, TARVELCOMPAT_E_NOT_CONNECTED, "No link to the server");
    return false;
  }
  IPCTransport *transport =
      IPC_CreateTransport(ssl ? IPC_TRANSPORT_SSL_CLIENT : IPC_TRANSPORT_FD, fd, false);
  IPCThreadDesc desc;
  IPC_InitThreadDesc(&desc, "brannockd", 34, 0x800000, true);
  h->thread = IPC_DeclareThread(&desc, transport);
  if (h->thread == nullptr) Panic_Exit("Unable to declare the \"%s\" thread.\n", "brannockd");
  IPC_SetDisconnectCallback(h->thread, ServerLinkLost, nullptr);
  IPC_SetDisposeCallback(h->thread, ServerThreadDisposed, h);
  if (IPC_StartThread(h->thread) != 0) NOT_IMPLEMENTED();
  IPC_SetCallTimeout(h->thread, TARVELCOMPAT_CALL_TIMEOUT_US);

  int peerMajor = 0, peerMinor = 0;
  bool agreed = IPC_CheckInitial(h->thread);
  if (!Connected(h)) {
    SetError(h, TARVELCOMPAT_E_CONNECTION_LOST);
    return false;
  }
  if (agreed) {
    agreed = IPC_VersionNegotiateThread(h->thread, TARVELCOMPAT_INTERFACE, &peerMajor, &peerMinor);
    if (!Connected(h)) {
      SetError(h, TARVELCOMPAT_E_CONNECTION_LOST);
      return false;
    }
    if (agreed) return true;
  }
  SetError(h, TARVELCOMPAT_E_VERSION_MISMATCH, MismatchDetail(peerMajor, peerMinor));
  TesselSendTo(h->thread, IPC_MSG_FAREWELL);
  if (Connected(h)) IPC_DisconnectThread(h->thread);
  return false;
}

std::optional<std::vector<std::string>> TarvelCompat_EnumerateVMs(TarvelCompatHandle *h) {
  ClearError(h);
  if (Connected(h)) {
    char **list = nullptr;
    int32_t count = 0;
    IPCSendStatus status = TesselSendTo(h->thread, kMsgEnumerate, &list, &count);
    std::vector<std::optional<std::string>> paths = TakeStrings(list, count);
    if (status == IPC_SEND_REPLIED && Connected(h)) {
      std::vector<std::string> out;
      for (auto &p : paths) {
        // A path the server left out names no machine.
        if (p) out.push_back(std::move(*p));
      }
      if (out.size() != paths.size()) {
        Log_Printf("TarvelCompat: %zu of %zu configuration paths were missing.\n",
                   paths.size() - out.size(), paths.size());
      }
      return out;
    }
  }
  SetError(h, TARVELCOMPAT_E_NOT_CONNECTED);
  return std::nullopt;
}

bool TarvelCompat_QueryVMs(TarvelCompatHandle *h, const std::vector<std::string> &paths,
                           const std::vector<std::string> &names,
                           std::vector<std::optional<std::string>> *values) {
  ClearError(h);
  values->clear();
  if (!Connected(h)) {
    SetError(h, TARVELCOMPAT_E_NOT_CONNECTED, "Not connected to server");
    return false;
  }
  if (!TesselPeerHas(TesselPeerFeature::VmQuery, IPC_GetThreadVersion(h->thread, nullptr))) {
    SetError(h, TARVELCOMPAT_E_NOT_SUPPORTED);
    return false;
  }
  std::vector<const char *> pathArgs, nameArgs;
  for (const std::string &p : paths) pathArgs.push_back(p.c_str());
  for (const std::string &n : names) nameArgs.push_back(n.c_str());
  char **list = nullptr;
  int32_t count = 0;
  char ok = 0;
  IPCSendStatus status =
      TesselSendTo(h->thread, kMsgVMQuery, pathArgs.data(), static_cast<int>(pathArgs.size()),
                   nameArgs.data(), static_cast<int>(nameArgs.size()), &list, &count, &ok);
  *values = TakeStrings(list, count);
  if (status != IPC_SEND_REPLIED || !Connected(h)) {
    values->clear();
    SetError(h, TARVELCOMPAT_E_NOT_CONNECTED);
    return false;
  }
  if (ok == 0) SetError(h, TARVELCOMPAT_E_SERVER_FAILED);
  return true;
}

bool TarvelCompat_GetVMProperty(TarvelCompatHandle *h, const std::vector<std::string> &paths,
                                const std::string &name,
                                std::vector<std::optional<std::string>> *values) {
  // A query the server reports as failed answers nothing usable.
  return TarvelCompat_QueryVMs(h, paths, {name}, values) &&
         h->errorCode != TARVELCOMPAT_E_SERVER_FAILED && values->size() == paths.size();
}

void TarvelCompat_Disconnect(TarvelCompatHandle *h) {
  if (Connected(h)) {
    TesselSendTo(h->thread, IPC_MSG_FAREWELL);
    if (Connected(h)) IPC_DisconnectThread(h->thread);
  }
  ReleaseThread(h);
}

void TarvelCompat_Destroy(TarvelCompatHandle *h) {
  if (h == nullptr) return;
  TarvelCompat_Disconnect(h);
  delete h;
}

const char *TarvelCompat_ErrorName(int code) {
  if (code > 0 || -static_cast<int64_t>(code) >= static_cast<int64_t>(kErrorNames.size())) {
    return "Unknown error";
  }
  return kErrorNames[static_cast<size_t>(-code)];
}

int TarvelCompat_GetError(const TarvelCompatHandle *h, std::string *detail) {
  if (detail != nullptr) {
    *detail = TarvelCompat_ErrorName(h->errorCode);
    if (h->errorDetail) *detail += ": " + *h->errorDetail;
  }
  return h->errorCode;
}
