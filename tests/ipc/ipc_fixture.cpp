/*
 * Runs the real IPC library inside a test process, against peers at the other end of socketpairs.
 * The constructor brings up the poll loop, then the library, then the calling thread's own
 * declaration, and the destructor ends them in reverse. Connections are recorded as heap-allocated
 * links that the disconnect callback fills in while PumpUntil turns the main loop. The free
 * functions build wire data from the message table's signatures.
 */
#include "ipc_fixture.h"

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

#include "ipc/ipcbuiltin.h"
#include "ipc/orkfer.h"
#include "ipc/transport.h"
#include "runtime/hostinfo.h"
#include "runtime/poll.h"
#include "runtime/procglobals.h"

namespace {

// Copies the outcome into the link, so a test can read it later without touching the thread again.
void OnDisconnect(IPCThread *thread, void *data, bool unexpected) {
  IPCLink *link = static_cast<IPCLink *>(data);
  link->disconnected = true;
  link->unexpected = unexpected;
  link->end = IPC_GetLinkEnd(thread);
}

}  // namespace

IPCProcess::IPCProcess() {
  // Writing to a socket whose peer has closed would otherwise kill the test process; ignored, the
  // write fails with EPIPE.
  signal(SIGPIPE, SIG_IGN);
  Poll_Setup(0);
  IPCOptions options;
  IPC_InitOptions(&options, nullptr, false);
  IPC_Init(&options);
  IPCThreadDesc desc;
  IPC_InitThreadDesc(&desc, "UI", 6, 0x40000, false);
  IPC_DeclareMyThread(&desc);
  IPC_RegisterBuiltinHandlers(6);
}

IPCProcess::~IPCProcess() {
  // A test may have installed its own callback with data that is gone by now, so losses reported
  // during shutdown are pointed back at the link, which is still alive.
  for (auto &l : links_) {
    if (l->thread != nullptr && ThreadCheck(l->thread) && !l->thread->vanished) {
      IPC_SetDisconnectCallback(l->thread, OnDisconnect, l.get());
    }
  }
  IPC_Shutdown();
  for (auto &l : links_) {
    // A test that closes far itself must set it to -1, or the number is closed twice.
    if (l->far >= 0) close(l->far);
  }
  links_.clear();
  Poll_Exit();
}

IPCLink *IPCProcess::Connect(const char *name, uint32_t typeMask, uint32_t roleSet, bool trusted,
                             int kind, const ipcwire::RawPeer::TLS *tls) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return nullptr;
  auto link = std::make_unique<IPCLink>();
  // The peer's thread takes its end first, so a TLS handshake has a partner.
  link->peer = std::make_unique<ipcwire::RawPeer>(sv[1], tls);
  IPCTransport *transport = IPC_CreateTransport(kind, sv[0], false);
  IPCThreadDesc desc;
  IPC_InitThreadDesc(&desc, name, typeMask, roleSet, trusted);
  link->thread = IPC_DeclareThread(&desc, transport);
  // Set before the start so that an early loss is recorded too. The address stays valid after the
  // move below, which transfers only the pointer.
  IPC_SetDisconnectCallback(link->thread, OnDisconnect, link.get());
  IPC_StartThread(link->thread);
  links_.push_back(std::move(link));
  return links_.back().get();
}

IPCLink *IPCProcess::ConnectRaw(const char *name, uint32_t typeMask, uint32_t roleSet) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return nullptr;
  auto link = std::make_unique<IPCLink>();
  link->far = sv[1];
  IPCThreadDesc desc;
  IPC_InitThreadDesc(&desc, name, typeMask, roleSet, false);
  link->thread = IPC_DeclareThread(&desc, IPC_CreateTransport(IPC_TRANSPORT_FD, sv[0], false));
  IPC_SetDisconnectCallback(link->thread, OnDisconnect, link.get());
  IPC_StartThread(link->thread);
  links_.push_back(std::move(link));
  return links_.back().get();
}

// Asks done() before checking the time, so success in the last pass still counts; with 0 seconds
// it asks once and runs no pass.
bool IPCProcess::PumpUntil(const std::function<bool()> &done, int seconds) {
  int64_t deadline = Hostinfo_MonotonicUs() + seconds * 1000000ll;
  // done() may take what it waits for, so it is asked once per pass.
  for (;;) {
    if (done()) return true;
    if (Hostinfo_MonotonicUs() >= deadline) return false;
    Poll_Run(false, nullptr, 1, 20000);
    ORKferProcessQueue();
    IPCReadBuffered();
  }
}

std::string FrameOf(int number, const std::string &payload, uint32_t seq, int16_t pri) {
  ipcwire::Header h;
  h.seq = seq;
  h.type = static_cast<uint16_t>(number);
  h.pri = pri;
  return ipcwire::EncodeFrame(h, payload);
}

// The number must have a row, and values must follow its argument types in order: >s>d>d takes a
// string and two integers.
std::string ArgsOf(int number, const std::vector<ipcwire::Value> &values) {
  return ipcwire::Encode(ipcwire::Split(ipcwire::FindRow(number)->signature).args, values);
}

std::string ReplyOf(int number, const std::vector<ipcwire::Value> &values) {
  return ipcwire::Encode(ipcwire::Split(ipcwire::FindRow(number)->signature).reply, values);
}

void AnswerAs(ipcwire::RawPeer *peer, int major, int minor, std::vector<std::string> *asked) {
  using ipcwire::Value;
  peer->SetAnswer(IPC_MSG_INITIAL, [](const ipcwire::Frame &) {
    return ReplyOf(IPC_MSG_INITIAL, {Value::Int(0), Value::Int(2)});
  });
  peer->SetAnswer(IPC_MSG_QUERY_INTERFACE, [major, minor, asked](const ipcwire::Frame &f) {
    std::vector<Value> a;
    ipcwire::Decode(">s>d>d", f.payload, &a);
    if (asked != nullptr) asked->push_back(std::to_string(a[1].i) + "." + std::to_string(a[2].i));
    // With 3.1 accepted, a request for 3.0 is recorded as "3.0" and answered 3, 1, 0, false.
    bool ok = a[1].i == major && a[2].i == minor;
    return ReplyOf(IPC_MSG_QUERY_INTERFACE,
                   {Value::Int(major), Value::Int(minor), Value::Int(0), Value::Bool(ok)});
  });
}
