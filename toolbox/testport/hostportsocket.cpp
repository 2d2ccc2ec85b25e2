/*
 * Carries port calls over a stream socket to a simulated host. The three backend functions differ
 * only in the operation byte they hand to Exchange, which writes the request and blocks until the
 * reply has arrived. They share one descriptor, so HostPortSocket_UseFd or HostPortSocket_Connect
 * has to set it before the first call.
 */
#include "toolbox/testport/hostportsocket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int gFd = -1;

// Port calls return no status, so a lost peer ends the process at once, without running exit
// handlers.
void Lost() {
  fprintf(stderr, "pellor-toolbox-test: lost the hostsim connection\n");
  _exit(3);
}

void WriteFull(const void *buf, size_t n) {
  const char *p = static_cast<const char *>(buf);
  while (n > 0) {
    ssize_t r = write(gFd, p, n);
    if (r < 0 && errno == EINTR) continue;  // a port call is never cut short by a signal
    if (r <= 0) Lost();
    p += r;
    n -= static_cast<size_t>(r);
  }
}

void ReadFull(void *buf, size_t n) {
  char *p = static_cast<char *>(buf);
  while (n > 0) {
    ssize_t r = read(gFd, p, n);
    if (r < 0 && errno == EINTR) continue;
    // Zero means the peer closed the connection in mid-reply.
    if (r <= 0) Lost();
    p += r;
    n -= static_cast<size_t>(r);
  }
}

void Exchange(uint8_t op, HostPort_Regs *r) {
  // Registers travel as 64-bit words in native byte order, wide enough for the pointers in esi and
  // edi. A send with ecx 5 writes 1 + 56 + 5 = 62 bytes.
  uint64_t w[7] = {r->eax, r->ebx, r->ecx, r->edx, r->esi, r->edi, r->ebp};
  uint32_t count = r->ecx;
  WriteFull(&op, 1);
  WriteFull(w, sizeof w);
  if (op == 1) {
    WriteFull(reinterpret_cast<const void *>(r->esi), count);
  }
  uintptr_t dest = r->edi;
  ReadFull(w, sizeof w);
  // The data goes to the address and length of the request, whatever registers the reply holds, so
  // the peer must send exactly that many bytes.
  if (op == 2) {
    ReadFull(reinterpret_cast<void *>(dest), count);
  }
  r->eax = static_cast<uint32_t>(w[0]);
  r->ebx = static_cast<uint32_t>(w[1]);
  r->ecx = static_cast<uint32_t>(w[2]);
  r->edx = static_cast<uint32_t>(w[3]);
  r->esi = static_cast<uintptr_t>(w[4]);
  r->edi = static_cast<uintptr_t>(w[5]);
  r->ebp = static_cast<uint32_t>(w[6]);
}

void SocketCall(HostPort_Regs *r) { Exchange(0, r); }
void SocketSend(HostPort_Regs *r) { Exchange(1, r); }
void SocketReceive(HostPort_Regs *r) { Exchange(2, r); }

}  // namespace

const HostPortBackend kHostPortSocketBackend = {SocketCall, SocketSend, SocketReceive};

void HostPortSocket_UseFd(int fd) { gFd = fd; }

bool HostPortSocket_Connect(const char *path) {
  sockaddr_un addr{};
  // A path that fills sun_path would leave no room for the NUL that strcpy writes.
  if (!path || strlen(path) >= sizeof addr.sun_path) return false;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, path);
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    close(fd);
    return false;
  }
  // Set only after success, so a failed attempt leaves the earlier descriptor in use.
  gFd = fd;
  return true;
}
