// hostsim: serves the simulated hypervisor to guest programs built with the
// socket backend of the call port, and takes control lines from harnesses.
//
//   hostsim --dir DIR
//   hostsim --fd N
//
// The first creates DIR/port.sock (call-port frames) and DIR/control.sock
// (control lines, see control.h), writes "ready" on standard output and
// serves until "quit" or SIGTERM. The second serves call-port frames on the
// inherited descriptor N, with the simulation's defaults, until it closes.
//
// A port frame from the guest: one operation byte (0 call, 1 block send,
// 2 block receive), the seven registers eax, ebx, ecx, edx, esi, edi, ebp as
// little-endian 64-bit words, and for a block send the ecx bytes. The answer:
// the seven registers, and for a block receive the ecx (as asked) bytes.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "control.h"
#include "hypervisor.h"

namespace {

constexpr uint64_t kMaxBlock = 16u << 20;
volatile sig_atomic_t gStop = 0;

void OnTerm(int) { gStop = 1; }

int Listen(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof addr.sun_path) return -1;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool ReadFull(int fd, void *buf, size_t n) {
  char *p = static_cast<char *>(buf);
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteFull(int fd, const void *buf, size_t n) {
  const char *p = static_cast<const char *>(buf);
  while (n > 0) {
    ssize_t r = write(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void PutRegs(const hostsim::Regs &r, uint64_t out[7]) {
  out[0] = r.eax;
  out[1] = r.ebx;
  out[2] = r.ecx;
  out[3] = r.edx;
  out[4] = r.esi;
  out[5] = r.edi;
  out[6] = r.ebp;
}

// Serves one frame; false ends the connection.
bool ServePort(hostsim::Hypervisor &hv, int fd) {
  uint8_t op;
  uint64_t w[7];
  if (!ReadFull(fd, &op, 1) || !ReadFull(fd, w, sizeof w)) return false;
  hostsim::Regs r;
  r.eax = static_cast<uint32_t>(w[0]);
  r.ebx = static_cast<uint32_t>(w[1]);
  r.ecx = static_cast<uint32_t>(w[2]);
  r.edx = static_cast<uint32_t>(w[3]);
  r.esi = w[4];
  r.edi = w[5];
  r.ebp = static_cast<uint32_t>(w[6]);
  std::vector<uint8_t> data;
  uint32_t count = r.ecx;
  if (op != 0) {
    if (count > kMaxBlock) return false;
    data.resize(count);
  }
  if (op == 0) {
    hv.Call(r);
  } else if (op == 1) {
    if (!ReadFull(fd, data.data(), count)) return false;
    hv.SendBlock(r, data.data());
  } else if (op == 2) {
    hv.ReceiveBlock(r, data.data());
  } else {
    return false;
  }
  uint64_t out[7];
  PutRegs(r, out);
  if (!WriteFull(fd, out, sizeof out)) return false;
  return op != 2 || WriteFull(fd, data.data(), count);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 3 && strcmp(argv[1], "--fd") == 0) {
    signal(SIGPIPE, SIG_IGN);
    hostsim::Hypervisor hv;
    hv.record = false;
    int fd = atoi(argv[2]);
    while (ServePort(hv, fd)) {
    }
    return 0;
  }
  if (argc != 3 || strcmp(argv[1], "--dir") != 0) {
    fprintf(stderr, "usage: hostsim --dir DIR | --fd N\n");
    return 2;
  }
  std::string dir = argv[2];
  signal(SIGPIPE, SIG_IGN);
  signal(SIGTERM, OnTerm);
  signal(SIGINT, OnTerm);
  int portListen = Listen(dir + "/port.sock");
  int ctlListen = Listen(dir + "/control.sock");
  if (portListen < 0 || ctlListen < 0) {
    perror("hostsim: cannot listen");
    return 1;
  }
  printf("ready\n");
  fflush(stdout);

  hostsim::Hypervisor hv;
  std::map<int, bool> clients;  // fd -> is a control client
  std::map<int, std::string> lines;
  bool quit = false;
  while (!quit && !gStop) {
    std::vector<pollfd> fds = {{portListen, POLLIN, 0}, {ctlListen, POLLIN, 0}};
    for (auto &c : clients) fds.push_back({c.first, POLLIN, 0});
    if (poll(fds.data(), fds.size(), 500) < 0) continue;
    for (const pollfd &p : fds) {
      if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (p.fd == portListen || p.fd == ctlListen) {
        int c = accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) clients[c] = p.fd == ctlListen;
        continue;
      }
      bool keep;
      if (!clients[p.fd]) {
        keep = ServePort(hv, p.fd);
      } else {
        char buf[4096];
        ssize_t n = read(p.fd, buf, sizeof buf);
        keep = n > 0;
        if (keep) {
          std::string &acc = lines[p.fd];
          acc.append(buf, static_cast<size_t>(n));
          size_t nl;
          while ((nl = acc.find('\n')) != std::string::npos) {
            std::string line = acc.substr(0, nl);
            acc.erase(0, nl + 1);
            std::string answer = hostsim::Control_Apply(hv, line, &quit) + "\n";
            WriteFull(p.fd, answer.data(), answer.size());
          }
        }
      }
      if (!keep) {
        close(p.fd);
        clients.erase(p.fd);
        lines.erase(p.fd);
      }
    }
  }
  unlink((dir + "/port.sock").c_str());
  unlink((dir + "/control.sock").c_str());
  return 0;
}
