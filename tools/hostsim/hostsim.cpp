// hostsim: serves the simulated hypervisor to guest programs built with the
// socket backend of the call port, and takes control lines from harnesses.
//
//   hostsim --dir DIR
//   hostsim --fd N
//   hostsim ctl --dir DIR COMMAND [ARG...]
//   hostsim --help
//
// The first creates DIR (and its parents) when missing, then DIR/port.sock
// (call-port frames) and DIR/control.sock (control lines, see control.h),
// writes "ready" on standard output and serves until "quit" or SIGTERM.
// The second serves call-port frames on the inherited descriptor N, with the
// simulation's defaults, until it closes. "ctl" sends one control command
// to the hostsim serving DIR, its arguments taken as plain text, and prints
// the answer (exit status 1 for an "ERR" answer).
//
// A port frame from the guest: one operation byte (0 call, 1 block send,
// 2 block receive), the seven registers eax, ebx, ecx, edx, esi, edi, ebp as
// little-endian 64-bit words, and for a block send the ecx bytes. The answer:
// the seven registers, and for a block receive the ecx (as asked) bytes.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/toolargs.h"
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

void Usage(FILE *out) {
  fprintf(out,
          "usage: hostsim --dir DIR | --fd N | ctl --dir DIR COMMAND [ARG...] | --help\n"
          "A simulated hypervisor for the toolbox's call port.\n"
          "  --dir DIR      create DIR when missing and serve DIR/port.sock (the call\n"
          "                 port) and DIR/control.sock (control lines) until \"quit\"\n"
          "                 or a signal; prints \"ready\" once listening\n"
          "  --fd N         serve the call port on an inherited, open descriptor\n"
          "  ctl --dir DIR COMMAND [ARG...]\n"
          "                 send one control command to the hostsim serving DIR and\n"
          "                 print its answer (status 0 for OK, 1 for ERR, 2 when\n"
          "                 there is no hostsim)\n"
          "  --help         this text\n"
          "The simulated host starts with no devices, no RPCI answers beyond the\n"
          "built-in ones and no pending TCLO commands.\n"
          "\n"
          "Control commands (byte strings: plain text with \"ctl\"; hexadecimal or\n"
          "\"quoted text\" on the control socket; byte strings in answers are hexadecimal):\n");
  for (const hostsim::ControlCommand &c : hostsim::Control_Commands()) {
    fprintf(out, "  %-28s %s\n", c.usage, c.help);
  }
}

// DIR and its missing parents.
bool MakeDirectory(const std::string &dir) {
  for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    std::string part = dir.substr(0, slash);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
  }
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return false;
  errno = ENOTDIR;
  return S_ISDIR(st.st_mode);
}

// "hostsim ctl --dir DIR COMMAND [ARG...]".
int Ctl(int argc, char **argv) {
  if (argc < 5 || strcmp(argv[2], "--dir") != 0) {
    Usage(stderr);
    return 2;
  }
  std::string path = std::string(argv[3]) + "/control.sock";
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof addr.sun_path) {
    fprintf(stderr, "hostsim: bad control socket path %s\n", path.c_str());
    return 2;
  }
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    fprintf(stderr, "hostsim: no hostsim at %s: %s\n", path.c_str(), strerror(errno));
    return 2;
  }
  std::string line = hostsim::Control_Line(std::vector<std::string>(argv + 4, argv + argc)) + "\n";
  std::string answer;
  char c;
  if (WriteFull(fd, line.data(), line.size())) {
    while (read(fd, &c, 1) == 1 && c != '\n') answer.push_back(c);
  }
  close(fd);
  bool ok = answer.rfind("OK", 0) == 0;
  fprintf(ok ? stdout : stderr, "%s\n", answer.empty() ? "ERR no answer" : answer.c_str());
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  // --help wherever it stands, except among the words of a control command.
  bool ctl = argc >= 2 && strcmp(argv[1], "ctl") == 0;
  for (int i = ctl ? 2 : 1; i < (ctl ? std::min(argc, 5) : argc); ++i) {
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      Usage(stdout);
      return 0;
    }
  }
  if (argc >= 2 && strcmp(argv[1], "ctl") == 0) {
    signal(SIGPIPE, SIG_IGN);
    return Ctl(argc, argv);
  }
  if (argc == 3 && strcmp(argv[1], "--fd") == 0) {
    signal(SIGPIPE, SIG_IGN);
    int fd = -1;
    if (!ToolArgs_Fd(argv[2], &fd)) {
      fprintf(stderr, "hostsim: --fd %s: not an open descriptor\n", argv[2]);
      return 2;
    }
    hostsim::Hypervisor hv;
    hv.record = false;
    while (ServePort(hv, fd)) {
    }
    return 0;
  }
  if (argc != 3 || strcmp(argv[1], "--dir") != 0) {
    if (argc > 1) fprintf(stderr, "hostsim: unknown or incomplete arguments starting at %s\n", argv[1]);
    Usage(stderr);
    return 2;
  }
  std::string dir = argv[2];
  if (!MakeDirectory(dir)) {
    fprintf(stderr, "hostsim: cannot create %s: %s\n", dir.c_str(), strerror(errno));
    return 1;
  }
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
