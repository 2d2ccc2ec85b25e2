// Legacy IPC costs beside their raw baselines in the same binary: marshalling
// a typical message beside a memcpy of its payload, frames received across a
// socketpair beside a raw read of the same bytes (in bursts, and from a
// peer that never pauses), and a synchronous call beside a raw socketpair
// round trip of the same bytes.
#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "benchmain.h"
#include "ipc/ipcbuffer.h"
#include "ipc/ipcbuiltin.h"
#include "ipc/ipcthread.h"
#include "ipc/marshal.h"
#include "ipc/msgtable.h"
#include "ipc/orkfer.h"
#include "vmdb/securesock.h"
#include "ipc/transport.h"
#include "runtime/poll.h"

namespace {

constexpr int kMarkModified = 283;
constexpr int kGetVMID = 537;
constexpr int kGoToURL = 291;
constexpr int kFramesPerBurst = 256;

void NoteClose(IPCThread *, void *, bool) {}

// Frames the handlers below were called for.
long gHandled = 0;

// One process-wide library with a UI thread; each benchmark adds its peer.
void SetUpIPC() {
  static bool done = false;
  if (done) return;
  done = true;
  signal(SIGPIPE, SIG_IGN);
  Poll_Setup(0);
  IPC_Init(nullptr);
  IPCThreadDesc desc;
  IPC_InitThreadDesc(&desc, "UI", 6, 0x40000, false);
  IPC_DeclareMyThread(&desc);
  IPC_RegisterBuiltinHandlers(6);
  ORKfer_SetHandler(kMarkModified, 6, [](IPCCall &c) {
    benchmark::DoNotOptimize(c.Int(0));
    gHandled++;
  });
  ORKfer_SetHandler(kGoToURL, 6, [](IPCCall &c) {
    benchmark::DoNotOptimize(c.Str(0));
    gHandled++;
  });
}

IPCThread *Peer(int fd) {
  IPCThreadDesc desc;
  IPC_InitThreadDesc(&desc, "ORK", 1, 0x10000, false);
  IPCThread *t = IPC_DeclareThread(&desc, IPC_CreateTransport(IPC_TRANSPORT_FD, fd, false));
  IPC_SetDisconnectCallback(t, NoteClose, nullptr);
  IPC_StartThread(t);
  return t;
}

std::string Frame(uint16_t type, uint32_t seq, const std::string &payload) {
  IPCMessageHeader h{IPC_MAGIC, static_cast<uint32_t>(payload.size()), seq, type, 4, 0};
  std::string out(IPC_HEADER_SIZE, '\0');
  IPC_EncodeHeader(h, reinterpret_cast<uint8_t *>(out.data()));
  return out + payload;
}

void WriteAll(int fd, const std::string &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) abort();
    done += static_cast<size_t>(n);
  }
}

void ReadAll(int fd, char *buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = read(fd, buf + done, n - done);
    if (r <= 0) abort();
    done += static_cast<size_t>(r);
  }
}

// ConfigGetString's arguments, a typical small call.
const char *kName = "ethernet0.virtualDev";
const char *kDefault = "e1000";

void BM_MarshalUnmarshalTypical(benchmark::State &state) {
  SetUpIPC();
  const char *sig = ">d>s>s";
  std::vector<IPCValue> in(3), out;
  in[0].type = 'd';
  in[0].i = 11;
  in[1].type = 's';
  in[1].str = kName;
  in[2].type = 's';
  in[2].str = kDefault;
  for (auto _ : state) {
    IPCMessageBuffer *buf = IPC_AllocBuffer(0);
    buf = ORKfer_MarshalValues(sig, buf, in.data(), in.size());
    bool ok = ORKfer_Unmarshal(sig, buf->Payload(), buf->Length(), &out);
    benchmark::DoNotOptimize(ok);
    IPC_FreeBuffer(buf);
  }
}
BENCHMARK(BM_MarshalUnmarshalTypical);

void BM_MemcpyTypicalPayload(benchmark::State &state) {
  char payload[64], copy[64];
  size_t n = 4 + 4 + strlen(kName) + 1 + 4 + strlen(kDefault) + 1;
  memset(payload, 1, sizeof payload);
  for (auto _ : state) {
    memcpy(copy, payload, n);
    benchmark::DoNotOptimize(copy);
    memcpy(payload, copy, n);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MemcpyTypicalPayload);

// A burst of frames whose payload is about payloadBytes: GuiHost_MarkModified
// (>d) for 4 bytes, GuiHost_GoToURL (>s) with a text for larger ones.
std::string Burst(int payloadBytes) {
  std::string burst;
  for (int i = 0; i < kFramesPerBurst; i++) {
    std::string payload;
    uint16_t type = kMarkModified;
    if (payloadBytes <= 4) {
      payload.assign(reinterpret_cast<const char *>(&i), 4);
    } else {
      type = kGoToURL;
      uint32_t len = static_cast<uint32_t>(payloadBytes - 4);
      payload.assign(reinterpret_cast<const char *>(&len), 4);
      payload.append(len - 1, 'u');
      payload.push_back('\0');
    }
    burst += Frame(type, static_cast<uint32_t>(i), payload);
  }
  return burst;
}

void BM_FramesLibrary(benchmark::State &state) {
  SetUpIPC();
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  IPCThread *t = Peer(sv[0]);
  std::string burst = Burst(static_cast<int>(state.range(0)));
  gHandled = 0;
  for (auto _ : state) {
    WriteAll(sv[1], burst);
    IPC_ReadLoop(t);
  }
  // Every frame of every burst reached its handler inside the timed loop.
  if (gHandled != state.iterations() * kFramesPerBurst) {
    state.SkipWithError("not every frame was handled in its burst");
  }
  state.SetItemsProcessed(state.iterations() * kFramesPerBurst);
  IPC_DisconnectThread(t);
  ORKferProcessQueue();
  close(sv[1]);
}
BENCHMARK(BM_FramesLibrary)->Arg(4)->Arg(256)->Arg(700);

// The framing layer alone: frames read into pooled buffers and released,
// without dispatch.
void BM_FramesReaderOnly(benchmark::State &state) {
  SetUpIPC();
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  IPCThread *t = Peer(sv[0]);
  std::string burst = Burst(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    WriteAll(sv[1], burst);
    for (int got = 0; got < kFramesPerBurst;) {
      IPCMessageBuffer *frame = nullptr;
      if (t->transport->ops->read(t, &frame) != IPC_READ_FRAME) abort();
      IPC_FreeBuffer(frame);
      got++;
    }
  }
  state.SetItemsProcessed(state.iterations() * kFramesPerBurst);
  IPC_DisconnectThread(t);
  ORKferProcessQueue();
  close(sv[1]);
}
BENCHMARK(BM_FramesReaderOnly)->Arg(4)->Arg(256)->Arg(700);

void BM_FramesRawReadWrite(benchmark::State &state) {
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  std::string burst = Burst(static_cast<int>(state.range(0)));
  std::vector<char> buf(burst.size());
  for (auto _ : state) {
    WriteAll(sv[1], burst);
    ReadAll(sv[0], buf.data(), buf.size());
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(state.iterations() * kFramesPerBurst);
  close(sv[0]);
  close(sv[1]);
}
BENCHMARK(BM_FramesRawReadWrite)->Arg(4)->Arg(256)->Arg(700);

// A peer that never pauses: before each turn of the reader the link is
// topped up with the same frames again, as much as it takes, so that every
// read comes back full and each read callback stops at its bound. The
// library reads through the event loop's passes, with the transfer layer's
// main-loop callback registered, as tessel's loop does; the baseline reads
// the same bytes, topped up the same way, with plain reads. One thread
// does both ends, so that neither waits for the other's scheduling. An
// iteration is kFloodFrames frames.
constexpr int kFloodFrames = 4096;

class FloodPeer {
 public:
  FloodPeer(int fd, int payloadBytes) : fd_(fd) {
    std::string burst = Burst(payloadBytes);
    for (int i = 0; i < kFloodFrames / kFramesPerBurst; i++) chunk_ += burst;
    frameBytes_ = chunk_.size() / kFloodFrames;
  }
  // Writes until the link takes no more; the frames go round the chunk.
  void TopUp() {
    for (;;) {
      ssize_t n = send(fd_, chunk_.data() + at_, chunk_.size() - at_, MSG_DONTWAIT);
      if (n <= 0) return;
      at_ = (at_ + static_cast<size_t>(n)) % chunk_.size();
    }
  }
  size_t frameBytes() const { return frameBytes_; }

 private:
  int fd_;
  std::string chunk_;
  size_t frameBytes_ = 0;
  size_t at_ = 0;
};

void BM_FloodLibrary(benchmark::State &state) {
  SetUpIPC();
  static bool queueCallback = ORKfer();
  benchmark::DoNotOptimize(queueCallback);
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  IPCThread *t = Peer(sv[0]);
  FloodPeer peer(sv[1], static_cast<int>(state.range(0)));
  gHandled = 0;
  long wanted = 0;
  for (auto _ : state) {
    wanted += kFloodFrames;
    // A pass that would wait finds the peer's next bytes already there:
    // it writes between passes only, so the pass does not wait for them.
    while (gHandled < wanted) {
      peer.TopUp();
      Poll_Run(false, nullptr, 0, 0);
    }
  }
  if (gHandled < state.iterations() * kFloodFrames) {
    state.SkipWithError("not every frame was handled");
  }
  state.SetItemsProcessed(state.iterations() * kFloodFrames);
  IPC_DisconnectThread(t);
  ORKferProcessQueue();
  close(sv[1]);
}
BENCHMARK(BM_FloodLibrary)->Arg(4)->Arg(256)->Arg(700);

void BM_FloodRaw(benchmark::State &state) {
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  FloodPeer peer(sv[1], static_cast<int>(state.range(0)));
  std::vector<char> buf(65536);
  size_t got = 0, wanted = 0;
  for (auto _ : state) {
    wanted += kFloodFrames * peer.frameBytes();
    while (got < wanted) {
      peer.TopUp();
      ssize_t n = read(sv[0], buf.data(), buf.size());
      if (n <= 0) abort();
      got += static_cast<size_t>(n);
      benchmark::DoNotOptimize(buf.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kFloodFrames);
  close(sv[0]);
  close(sv[1]);
}
BENCHMARK(BM_FloodRaw)->Arg(4)->Arg(256)->Arg(700);

// The far end of a call over any transport: reads each request frame and
// answers it with the int 31. read is a partial read (<= 0 ends the loop),
// readAll and writeAll move whole blocks.
template <typename Read, typename ReadAll, typename WriteAll>
void AnswerFrames(Read read, ReadAll readAll, WriteAll writeAll) {
  char head[IPC_HEADER_SIZE];
  std::vector<char> payload;
  for (;;) {
    size_t done = 0;
    while (done < sizeof head) {
      ssize_t r = read(head + done, sizeof head - done);
      if (r <= 0) return;
      done += static_cast<size_t>(r);
    }
    IPCMessageHeader h = IPC_DecodeHeader(reinterpret_cast<uint8_t *>(head));
    payload.resize(h.length);
    if (h.length != 0) readAll(payload.data(), h.length);
    h.type |= IPC_TYPE_REPLY;
    int32_t answer = 31;
    h.length = 4;
    std::string out(IPC_HEADER_SIZE, '\0');
    IPC_EncodeHeader(h, reinterpret_cast<uint8_t *>(out.data()));
    writeAll(out + std::string(reinterpret_cast<char *>(&answer), 4));
  }
}

void Answerer(int fd) {
  AnswerFrames([fd](char *b, size_t n) { return read(fd, b, n); },
               [fd](char *b, size_t n) { ReadAll(fd, b, n); },
               [fd](const std::string &bytes) { WriteAll(fd, bytes); });
}

void BM_SyncCallLibrary(benchmark::State &state) {
  SetUpIPC();
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  IPCThread *t = Peer(sv[0]);
  std::thread far(Answerer, sv[1]);
  for (auto _ : state) {
    int32_t vmid = 0;
    ORKfer_Send(kGetVMID, t, &vmid);
    if (vmid != 31) state.SkipWithError("the call did not return the far end's answer");
  }
  IPC_DisconnectThread(t);
  ORKferProcessQueue();
  far.join();
  close(sv[1]);
}
BENCHMARK(BM_SyncCallLibrary);

void BM_SyncCallRawRoundTrip(benchmark::State &state) {
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  std::thread far(Answerer, sv[1]);
  std::string request = Frame(kGetVMID, 1, "");
  char reply[IPC_HEADER_SIZE + 4];
  for (auto _ : state) {
    WriteAll(sv[0], request);
    ReadAll(sv[0], reply, sizeof reply);
    // Read as the library's call reads its reply, so both check it.
    int32_t vmid = 0;
    memcpy(&vmid, reply + IPC_HEADER_SIZE, 4);
    if (vmid != 31) state.SkipWithError("the reply did not carry the far end's answer");
  }
  shutdown(sv[0], SHUT_RDWR);
  far.join();
  close(sv[0]);
  close(sv[1]);
}
BENCHMARK(BM_SyncCallRawRoundTrip);

// TLS: a throwaway certificate made once, the library's connecting side,
// and the far end's accepting side through the same socket layer.
bool TlsSetUp() {
  static int ready = -1;
  if (ready >= 0) return ready == 1;
  char dir[] = "/tmp/ipcbench.XXXXXX";
  if (mkdtemp(dir) == nullptr) return (ready = 0) == 1;
  std::string d = dir;
  std::string cmd = "(cd " + d +
                    " && openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem"
                    " -days 1 -subj /CN=bench) >/dev/null 2>&1";
  ready = system(cmd.c_str()) == 0 ? 1 : 0;
  SecureSockPaths paths;
  paths.serverCert = d + "/c.pem";
  paths.serverKey = d + "/k.pem";
  paths.trustFile = d + "/c.pem";
  SecureSockSetPaths(paths);
  SecureSock_Startup("/usr/lib/pellor", "libdir");
  return ready == 1;
}

// Connects a library peer thread over TLS; far gets the accepting side.
IPCThread *TlsPeer(int sv[2], SecureSock **far) {
  *far = SecureSock_New(sv[1], true);
  std::thread accept([far] { SecureSock_Accept(*far); });
  IPCThreadDesc desc;
  IPC_InitThreadDesc(&desc, "ORK", 1, 0x10000, false);
  IPCThread *t =
      IPC_DeclareThread(&desc, IPC_CreateTransport(IPC_TRANSPORT_SSL_CLIENT, sv[0], false));
  accept.join();
  IPC_SetDisconnectCallback(t, NoteClose, nullptr);
  IPC_StartThread(t);
  return t;
}

void TlsWriteAll(SecureSock *s, const std::string &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = SecureSock_Write(s, bytes.data() + done, bytes.size() - done);
    if (n <= 0) abort();
    done += static_cast<size_t>(n);
  }
}

void TlsReadAll(SecureSock *s, char *buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = SecureSock_Read(s, buf + done, n - done);
    if (r <= 0) abort();
    done += static_cast<size_t>(r);
  }
}

void BM_FramesTlsLibrary(benchmark::State &state) {
  SetUpIPC();
  if (!TlsSetUp()) {
    state.SkipWithError("no certificate");
    return;
  }
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  SecureSock *far = nullptr;
  IPCThread *t = TlsPeer(sv, &far);
  std::string burst = Burst(static_cast<int>(state.range(0)));
  gHandled = 0;
  for (auto _ : state) {
    TlsWriteAll(far, burst);
    IPC_ReadLoop(t);
  }
  if (gHandled != state.iterations() * kFramesPerBurst) {
    state.SkipWithError("not every frame was handled in its burst");
  }
  state.SetItemsProcessed(state.iterations() * kFramesPerBurst);
  IPC_DisconnectThread(t);
  ORKferProcessQueue();
  SecureSock_Close(far);
}
BENCHMARK(BM_FramesTlsLibrary)->Arg(4)->Arg(256);

void BM_FramesTlsRaw(benchmark::State &state) {
  if (!TlsSetUp()) {
    state.SkipWithError("no certificate");
    return;
  }
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  SecureSock *far = SecureSock_New(sv[1], true);
  SecureSock *near = SecureSock_New(sv[0], true);
  std::thread accept([far] { SecureSock_Accept(far); });
  SecureSock_Connect(near);
  accept.join();
  std::string burst = Burst(static_cast<int>(state.range(0)));
  std::vector<char> buf(burst.size());
  for (auto _ : state) {
    TlsWriteAll(far, burst);
    TlsReadAll(near, buf.data(), buf.size());
  }
  state.SetItemsProcessed(state.iterations() * kFramesPerBurst);
  SecureSock_Close(near);
  SecureSock_Close(far);
}
BENCHMARK(BM_FramesTlsRaw)->Arg(4)->Arg(256);

void TlsAnswerer(SecureSock *s) {
  AnswerFrames([s](char *b, size_t n) { return SecureSock_Read(s, b, n); },
               [s](char *b, size_t n) { TlsReadAll(s, b, n); },
               [s](const std::string &bytes) { TlsWriteAll(s, bytes); });
}

void BM_SyncCallTlsLibrary(benchmark::State &state) {
  SetUpIPC();
  if (!TlsSetUp()) {
    state.SkipWithError("no certificate");
    return;
  }
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  SecureSock *far = nullptr;
  IPCThread *t = TlsPeer(sv, &far);
  std::thread answer(TlsAnswerer, far);
  for (auto _ : state) {
    int32_t vmid = 0;
    ORKfer_Send(kGetVMID, t, &vmid);
    if (vmid != 31) state.SkipWithError("the call did not return the far end's answer");
  }
  IPC_DisconnectThread(t);
  ORKferProcessQueue();
  answer.join();
  SecureSock_Close(far);
}
BENCHMARK(BM_SyncCallTlsLibrary);

void BM_SyncCallTlsRawRoundTrip(benchmark::State &state) {
  if (!TlsSetUp()) {
    state.SkipWithError("no certificate");
    return;
  }
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  SecureSock *far = SecureSock_New(sv[1], true);
  SecureSock *near = SecureSock_New(sv[0], true);
  std::thread accept([far] { SecureSock_Accept(far); });
  SecureSock_Connect(near);
  accept.join();
  std::thread answer(TlsAnswerer, far);
  std::string request = Frame(kGetVMID, 1, "");
  char reply[IPC_HEADER_SIZE + 4];
  for (auto _ : state) {
    TlsWriteAll(near, request);
    TlsReadAll(near, reply, sizeof reply);
    int32_t vmid = 0;
    memcpy(&vmid, reply + IPC_HEADER_SIZE, 4);
    if (vmid != 31) state.SkipWithError("the reply did not carry the far end's answer");
  }
  shutdown(sv[0], SHUT_RDWR);
  answer.join();
  SecureSock_Close(near);
  SecureSock_Close(far);
}
BENCHMARK(BM_SyncCallTlsRawRoundTrip);

}  // namespace

BENCH_RATIO("BM_MarshalUnmarshalTypical", "BM_MemcpyTypicalPayload");
BENCH_RATIO("BM_FramesLibrary/4", "BM_FramesRawReadWrite/4", 2.0);
BENCH_RATIO("BM_FramesLibrary/256", "BM_FramesRawReadWrite/256", 1.5);
BENCH_RATIO("BM_FramesLibrary/700", "BM_FramesRawReadWrite/700", 1.3);
BENCH_RATIO("BM_FramesReaderOnly", "BM_FramesRawReadWrite");
BENCH_RATIO("BM_FloodLibrary", "BM_FloodRaw");
BENCH_RATIO("BM_SyncCallLibrary", "BM_SyncCallRawRoundTrip", 1.2);
BENCH_RATIO("BM_FramesTlsLibrary", "BM_FramesTlsRaw");
BENCH_RATIO("BM_SyncCallTlsLibrary", "BM_SyncCallTlsRawRoundTrip");
