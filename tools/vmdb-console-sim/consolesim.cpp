// vmdb-console-sim: a console for the database pipe, written from the wire
// format alone (tokens, messages, sections; tests/support/wire_codec.h) and
// sharing no code with the library. It talks over one descriptor (--fd N,
// or --spawn PROGRAM ARGS: a socketpair whose other end the child gets as
// "--fd N" after its arguments) with its own poll loop, keeps a mirror of
// the values and versions it receives, and runs a line script from --script
// FILE (or standard input):
//   handshake | subscribe PATH... | subscribe-refused CODE PATH...
//   golden FILE | expect PATH VALUE [MS]
//   expect-unset PATH [MS] | set PATH VALUE | unset PATH | commit [STATUS]
//   raw TEXT (C escapes) | expect-status CODE [MS] | fragment on|off
//   pause MS | quiet MS | dump | close | expect-closed [MS] | exit-status N
// and the bridge's conventions (tessel publishes one virtual machine's
// element /vm/#<id>/ and the host's /host2/#<HostId>/):
//   vm ID | host UUID (the element ids; "$vm/" and "$host/" in any path then
//   name the elements) | say TEXT | watch PREFIX|off (print each change
//   below PREFIX as it arrives) | show PATH [MS] (wait for a value, print it)
//   | answer auto [CHOICE] | answer table | answer hold | answer-row MATCH
//   CHOICE [SUPPRESS] | expect-event MATCH [MS] ("$event/" then names it) |
//   serve MS (answer events for a while)
// Message events under $vm/msg/event/ are answered as they arrive by the
// policy: an event whose id or text contains a row's MATCH gets the row's
// CHOICE (any text; "-" leaves it unanswered); the others, under auto, are
// acknowledged with 0 (posts, hints) or answered with CHOICE (questions;
// default 0), and left unanswered under table. hold answers nothing.
// Exit status 0 when every step held, 2 at the first that did not (the step
// is printed on standard error), 1 for usage errors.
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/sha.h>

#include <set>

#include "common/peerspawn.h"
#include "support/wire_codec.h"

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Entry {
  bool hasValue = false;
  std::string value;
  uint64_t version = 0;
};

struct Section {
  std::string keyword;
  std::string arg;
  std::vector<std::vector<std::string>> records;
};

// Splits one message into sections: a header record, then records up to
// the empty record.
bool ParseSections(const std::vector<std::string> &tokens, std::vector<Section> *out) {
  auto recs = wire::Records(tokens);
  size_t i = 0;
  while (i < recs.size()) {
    if (recs[i].empty()) return false;
    Section s;
    s.keyword = recs[i][0];
    if (recs[i].size() > 1) s.arg = recs[i][1];
    ++i;
    while (i < recs.size() && !recs[i].empty()) s.records.push_back(recs[i++]);
    if (i == recs.size()) return false;  // no empty record
    ++i;
    out->push_back(std::move(s));
  }
  return true;
}

std::string JoinPath(const std::string &base, const std::string &rel) {
  if (rel.empty()) return base;
  std::string p = base + rel;
  if (p.back() != '/') p += '/';
  return p;
}

std::string Unescape(const std::string &s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    if (c == 'n') out += '\n';
    else if (c == '0') out += '\0';
    else if (c == 'x' && i + 2 < s.size() + 1) {
      out += static_cast<char>(strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else out += c;
  }
  return out;
}

// The host element's id: the first eight bytes of the SHA-1 digest of the
// host UUID, read least significant first, as 16 hexadecimal digits.
std::string HostId(const std::string &uuid) {
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char *>(uuid.data()), uuid.size(), d);
  unsigned long long v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | d[i];
  char buf[17];
  snprintf(buf, sizeof buf, "%016llx", v);
  return buf;
}

struct AnswerRow {
  std::string match;
  std::string choice;
  bool suppress;
};

class Console {
 public:
  explicit Console(int fd) : fd_(fd) {}

  bool Send(const std::string &bytes) {
    size_t off = 0;
    unsigned piece = 1;
    while (off < bytes.size()) {
      size_t n = fragment_ ? std::min<size_t>(piece, bytes.size() - off) : bytes.size() - off;
      ssize_t w = write(fd_, bytes.data() + off, n);
      if (w < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return false;
      }
      off += static_cast<size_t>(w);
      piece = piece % 7 + 1;
      if (fragment_) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }

  // One message, applied to the mirror. 1 taken, 0 time-out, -1 closed or
  // malformed.
  int Read(int ms, std::vector<Section> *sections) {
    int64_t deadline = NowMs() + ms;
    for (;;) {
      std::vector<std::string> tokens;
      size_t before = dec_.Pending();
      int r = dec_.Next(&tokens);
      if (r < 0) return -1;
      if (r > 0) {
        size_t used = before - dec_.Pending();
        lastRaw_ = raw_.substr(0, used);
        raw_.erase(0, used);
        sections->clear();
        if (!ParseSections(tokens, sections)) return -1;
        for (const Section &s : *sections) Apply(s);
        return 1;
      }
      int64_t left = deadline - NowMs();
      if (left <= 0) return 0;
      struct pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 100))) <= 0) continue;
      char buf[65536];
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n == 0) {
        closed_ = true;
        return -1;
      }
      if (n < 0) continue;
      dec_.Feed(std::string_view(buf, static_cast<size_t>(n)));
      raw_.append(buf, static_cast<size_t>(n));
    }
  }

  bool Handshake() {
    Send(wire::Msg().T("VERSION").NL().Rec({"1", "2"}).NL().Bytes());
    std::vector<Section> s;
    if (Read(10000, &s) != 1 || s.size() != 2) return false;
    return s[0].keyword == "VERSION" && s[0].records.size() == 1 &&
           s[0].records[0] == std::vector<std::string>{"1", "2"} && s[1].keyword == "STATUS" &&
           s[1].arg == "0";
  }

  bool Subscribe(const std::vector<std::string> &paths) {
    wire::Msg m;
    m.T("SUBSCRIBE").NL();
    for (const auto &p : paths) m.Rec({p});
    Send(m.NL().Bytes());
    answer_.clear();
    for (;;) {
      std::vector<Section> s;
      if (Read(10000, &s) != 1) return false;
      answer_ += lastRaw_;
      for (const Section &x : s) {
        if (x.keyword == "STATUS") {
          lastStatus_ = atoi(x.arg.c_str());
          return false;
        }
        if (x.keyword == "PUBLISH") {
          for (const auto &p : paths) mounts_.push_back(p);
          return true;
        }
      }
    }
  }

  bool AwaitValue(const std::string &path, const std::string *want, int ms) {
    return Pump(ms, [&] {
      auto it = mirror_.find(path);
      return want == nullptr ? (it == mirror_.end() || !it->second.hasValue)
                             : (it != mirror_.end() && it->second.hasValue &&
                                it->second.value == *want);
    });
  }

  bool AwaitStatus(int want, int ms) {
    int64_t deadline = NowMs() + ms;
    for (;;) {
      int64_t left = deadline - NowMs();
      std::vector<Section> s;
      if (left <= 0 || Read(static_cast<int>(left), &s) != 1) return false;
      for (const Section &x : s) {
        if (x.keyword == "STATUS") return atoi(x.arg.c_str()) == want;
      }
    }
  }

  void Stage(int op, const std::string &path, const std::string &value) {
    pending_.push_back({op, path, value});
  }

  bool Commit(int want) {
    // One TUPLES section per mount, versions one past the mirror's.
    std::map<std::string, std::vector<size_t>> byMount;
    for (size_t i = 0; i < pending_.size(); ++i) {
      std::string mount;
      for (const auto &m : mounts_) {
        if (pending_[i].path.compare(0, m.size(), m) == 0 && m.size() > mount.size()) mount = m;
      }
      if (mount.empty()) return false;
      byMount[mount].push_back(i);
    }
    wire::Msg m;
    for (const auto &e : byMount) {
      m.T("TUPLES").T(e.first).NL();
      std::string prev;
      for (size_t i : e.second) {
        const Op &op = pending_[i];
        std::string rel = op.path.substr(e.first.size());
        size_t shared = 0;
        while (shared < prev.size() && shared < rel.size() && prev[shared] == rel[shared]) ++shared;
        char ver[32];
        snprintf(ver, sizeof ver, "%llx",
                 static_cast<unsigned long long>(mirror_[op.path].version + 1));
        m.Rec({std::to_string(op.op), std::to_string(shared), rel.substr(shared), ver,
               op.op == 1 ? op.value : ""});
        prev = rel;
      }
      m.NL();
    }
    Send(m.Bytes());
    bool ok = true;
    for (size_t k = 0; k < byMount.size(); ++k) ok = AwaitStatus(want, 10000) && ok;
    if (ok && want == 0) {
      for (const Op &op : pending_) {
        Entry &e = mirror_[op.path];
        e.version++;
        e.hasValue = op.op == 1;
        e.value = op.op == 1 ? op.value : "";
      }
    }
    pending_.clear();
    return ok;
  }

  void Dump() {
    for (const auto &e : mirror_) {
      printf("%s = %s (%llx)\n", e.first.c_str(), e.second.hasValue ? e.second.value.c_str() : "<unset>",
             static_cast<unsigned long long>(e.second.version));
    }
    fflush(stdout);
  }

  bool Quiet(int ms) {
    struct pollfd p = {fd_, POLLIN, 0};
    return poll(&p, 1, ms) == 0;
  }

  bool AwaitClosed(int ms) {
    return Pump(ms, [&] { return closed_; });
  }

  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  void SetFragment(bool on) { fragment_ = on; }

  // The bridge's elements, and paths written with "$vm/", "$host/" and
  // "$event/".
  void SetVm(const std::string &id) { vm_ = "/vm/#" + id + "/"; }
  void SetHost(const std::string &uuid) { host_ = "/host2/#" + HostId(uuid) + "/"; }
  std::string Expand(std::string p) const {
    const std::pair<const char *, const std::string *> names[] = {
        {"$vm/", &vm_}, {"$host/", &host_}, {"$event/", &event_}};
    for (const auto &n : names) {
      size_t at = p.find(n.first);
      if (at != std::string::npos) p.replace(at, strlen(n.first), *n.second);
    }
    return p;
  }
  std::string Readable(const std::string &p) const {
    if (!vm_.empty() && p.compare(0, vm_.size(), vm_) == 0) return "vm/" + p.substr(vm_.size());
    if (!host_.empty() && p.compare(0, host_.size(), host_) == 0) return "host/" + p.substr(host_.size());
    return p;
  }
  void Watch(const std::string &prefix) { watch_ = prefix == "off" ? "" : Expand(prefix); }

  enum class Policy { Hold, Auto, Table };
  void SetPolicy(Policy p, const std::string &choice) {
    policy_ = p;
    autoChoice_ = choice;
  }
  void AddAnswerRow(AnswerRow row) { table_.push_back(std::move(row)); }

  // Reads and answers events until done() holds or ms pass; false on time-out
  // or when the link closed first.
  template <typename Done>
  bool Pump(int ms, Done done) {
    int64_t deadline = NowMs() + ms;
    for (;;) {
      Service();
      if (done()) return true;
      int64_t left = deadline - NowMs();
      std::vector<Section> s;
      if (left <= 0 || Read(static_cast<int>(std::min<int64_t>(left, 100)), &s) < 0) return done();
    }
  }

  std::string Value(const std::string &path) const {
    auto it = mirror_.find(path);
    return it != mirror_.end() && it->second.hasValue ? it->second.value : "";
  }
  bool HasValue(const std::string &path) const {
    auto it = mirror_.find(path);
    return it != mirror_.end() && it->second.hasValue;
  }

  // The message events of the VM element: element paths ("/vm/#id/msg/event/#x/").
  std::set<std::string> Events() const {
    std::set<std::string> out;
    if (vm_.empty()) return out;
    std::string base = vm_ + "msg/event/#";
    for (auto it = mirror_.lower_bound(base);
         it != mirror_.end() && it->first.compare(0, base.size(), base) == 0; ++it) {
      size_t slash = it->first.find('/', base.size());
      if (slash != std::string::npos) out.insert(it->first.substr(0, slash + 1));
    }
    return out;
  }

  // An event whose id or text holds match, not yet named by an earlier
  // expect-event; it becomes "$event/".
  bool FindEvent(const std::string &match) {
    for (const std::string &e : Events()) {
      if (seen_.count(e) != 0) continue;
      if (Value(e + "id/").find(match) != std::string::npos ||
          Value(e + "text/").find(match) != std::string::npos) {
        seen_.insert(e);
        event_ = e;
        return true;
      }
    }
    return false;
  }

  // Answers every unanswered event by the policy, each in its own commit.
  void Service() {
    if (policy_ == Policy::Hold || servicing_) return;
    servicing_ = true;
    for (const std::string &e : Events()) {
      if (answered_.count(e) != 0) continue;
      if (HasValue(e + "input/choice/")) {
        answered_.insert(e);
        continue;
      }
      const AnswerRow *row = nullptr;
      for (const AnswerRow &r : table_) {
        if (Value(e + "id/").find(r.match) != std::string::npos ||
            Value(e + "text/").find(r.match) != std::string::npos) {
          row = &r;
          break;
        }
      }
      std::string choice;
      bool suppress = false;
      if (row != nullptr) {
        if (row->choice == "-") continue;
        choice = row->choice;
        suppress = row->suppress;
      } else if (policy_ == Policy::Auto) {
        choice = Value(e + "type/") == "question" ? autoChoice_ : "0";
      } else {
        continue;
      }
      answered_.insert(e);
      // Said before the answer goes, so that whatever it causes is told after.
      printf("  console answers %s (%s \"%s\") with %s%s\n", Readable(e).c_str(),
             Value(e + "type/").empty() ? "info" : Value(e + "type/").c_str(),
             Value(e + "text/").c_str(), choice.c_str(), suppress ? ", suppressed" : "");
      fflush(stdout);
      Stage(1, e + "input/choice/", choice);
      if (suppress) Stage(1, e + "input/suppress/", "1");
      if (!Commit(0)) {
        printf("  console's answer to %s was refused\n", Readable(e).c_str());
        fflush(stdout);
      }
    }
    servicing_ = false;
  }
  const std::string &answer() const { return answer_; }
  int lastStatus() const { return lastStatus_; }

 private:
  struct Op {
    int op;
    std::string path;
    std::string value;
  };

  void Apply(const Section &s) {
    if (s.keyword != "TUPLES" && s.keyword != "SCHEMA") return;
    std::string prev;
    for (const auto &r : s.records) {
      size_t base = s.keyword == "SCHEMA" ? 1 : 1;
      if (r.size() < base + 2) continue;
      size_t shared = strtoul(r[base].c_str(), nullptr, 10);
      if (shared > prev.size()) continue;
      std::string rel = prev.substr(0, shared) + r[base + 1];
      prev = rel;
      if (s.keyword == "SCHEMA" || r.size() < 5) continue;
      int op = atoi(r[0].c_str());
      std::string full = JoinPath(s.arg, rel);
      Entry &e = mirror_[full];
      e.version = strtoull(r[3].c_str(), nullptr, 16);
      if (op == 1) {
        e.hasValue = !r[4].empty();
        e.value = r[4];
      } else if (op == 2) {
        e.hasValue = false;
        e.value.clear();
      }
      if (!watch_.empty() && full.compare(0, watch_.size(), watch_) == 0) {
        printf("  console sees %s = %s\n", Readable(full).c_str(),
               op == 1 ? ("\"" + r[4] + "\"").c_str() : "(unset)");
        fflush(stdout);
      }
    }
  }

  std::string vm_, host_, event_, watch_;
  Policy policy_ = Policy::Hold;
  std::string autoChoice_ = "0";
  std::vector<AnswerRow> table_;
  std::set<std::string> answered_, seen_;
  bool servicing_ = false;
  int fd_;
  bool fragment_ = false;
  bool closed_ = false;
  wire::Decoder dec_;
  std::string raw_, lastRaw_, answer_;
  std::map<std::string, Entry> mirror_;
  std::vector<std::string> mounts_;
  std::vector<Op> pending_;
  int lastStatus_ = 0;
};

int Usage() {
  fprintf(stderr,
          "usage: vmdb-console-sim (--fd N | --spawn PROGRAM ARGS...) [--script FILE]\n");
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  PeerArgs args;
  if (!PeerArgs_Parse(argc, argv, true, &args)) return Usage();
  int fd = args.fd;
  const char *scriptFile = args.script;
  pid_t child = -1;
  if (!args.spawn.empty()) {
    fd = PeerSpawn_Start(args.spawn, &child);
    if (fd < 0) return 1;
  }
  if (fd < 0) return Usage();
  signal(SIGPIPE, SIG_IGN);

  std::ifstream file;
  std::istream *in = &std::cin;
  if (scriptFile != nullptr) {
    file.open(scriptFile);
    if (!file) return Usage();
    in = &file;
  }
  Console c(fd);
  for (std::string line; std::getline(*in, line);) {
    std::istringstream ls(line);
    std::string cmd;
    ls >> cmd;
    if (cmd.empty() || cmd[0] == '#') continue;
    std::vector<std::string> args;
    std::string rest;
    for (std::string a; ls >> a;) args.push_back(a);
    auto argOr = [&](size_t i, int d) { return i < args.size() ? atoi(args[i].c_str()) : d; };
    bool ok = true;
    if (cmd == "handshake") {
      ok = c.Handshake();
    } else if (cmd == "subscribe") {
      for (std::string &a : args) a = c.Expand(a);
      ok = c.Subscribe(args);
    } else if (cmd == "subscribe-refused" && args.size() >= 2) {
      ok = !c.Subscribe(std::vector<std::string>(args.begin() + 1, args.end())) &&
           c.lastStatus() == argOr(0, 0);
    } else if (cmd == "golden" && args.size() == 1) {
      std::ifstream g(args[0], std::ios::binary);
      std::string want((std::istreambuf_iterator<char>(g)), std::istreambuf_iterator<char>());
      if (getenv("VMDB_SIM_UPDATE_GOLDEN") != nullptr) {
        std::ofstream(args[0], std::ios::binary) << c.answer();
      } else {
        ok = g.good() || !want.empty() ? want == c.answer() : false;
      }
    } else if (cmd == "expect" && args.size() >= 2) {
      ok = c.AwaitValue(c.Expand(args[0]), &args[1], argOr(2, 10000));
    } else if (cmd == "expect-unset" && !args.empty()) {
      ok = c.AwaitValue(c.Expand(args[0]), nullptr, argOr(1, 10000));
    } else if (cmd == "set" && args.size() >= 2) {
      c.Stage(1, c.Expand(args[0]), args[1]);
    } else if (cmd == "unset" && !args.empty()) {
      c.Stage(2, c.Expand(args[0]), "");
    } else if (cmd == "commit") {
      ok = c.Commit(argOr(0, 0));
    } else if (cmd == "raw") {
      size_t at = line.find("raw") + 4;
      ok = c.Send(Unescape(at <= line.size() ? line.substr(at) : ""));
    } else if (cmd == "expect-status" && !args.empty()) {
      ok = c.AwaitStatus(argOr(0, 0), argOr(1, 10000));
    } else if (cmd == "fragment" && !args.empty()) {
      c.SetFragment(args[0] == "on");
    } else if (cmd == "pause") {
      std::this_thread::sleep_for(std::chrono::milliseconds(argOr(0, 100)));
    } else if (cmd == "quiet") {
      ok = c.Quiet(argOr(0, 200));
    } else if (cmd == "dump") {
      c.Dump();
    } else if (cmd == "close") {
      c.Close();
    } else if (cmd == "expect-closed") {
      ok = c.AwaitClosed(argOr(0, 10000));
    } else if (cmd == "vm" && args.size() == 1) {
      c.SetVm(args[0]);
    } else if (cmd == "host" && args.size() == 1) {
      c.SetHost(args[0]);
    } else if (cmd == "say") {
      size_t at = line.find("say") + 3;
      printf("%s\n", at < line.size() ? line.substr(at + 1).c_str() : "");
      fflush(stdout);
    } else if (cmd == "watch" && args.size() == 1) {
      c.Watch(args[0]);
    } else if (cmd == "show" && !args.empty()) {
      std::string path = c.Expand(args[0]);
      ok = c.Pump(argOr(1, 10000), [&] { return c.HasValue(path); });
      if (ok) {
        printf("  console sees %s = \"%s\"\n", c.Readable(path).c_str(), c.Value(path).c_str());
        fflush(stdout);
      }
    } else if (cmd == "answer" && !args.empty()) {
      if (args[0] == "auto") c.SetPolicy(Console::Policy::Auto, args.size() > 1 ? args[1] : "0");
      else if (args[0] == "table") c.SetPolicy(Console::Policy::Table, "0");
      else if (args[0] == "hold") c.SetPolicy(Console::Policy::Hold, "0");
      else ok = false;
    } else if (cmd == "answer-row" && args.size() >= 2) {
      c.AddAnswerRow({args[0], args[1], args.size() > 2 && args[2] == "1"});
    } else if (cmd == "expect-event" && !args.empty()) {
      ok = c.Pump(argOr(1, 10000), [&] { return c.FindEvent(args[0]); });
    } else if (cmd == "serve") {
      c.Pump(argOr(0, 1000), [] { return false; });
    } else if (cmd == "exit-status" && !args.empty()) {
      int ws = 0;
      ok = child > 0 && waitpid(child, &ws, 0) == child && WIFEXITED(ws) &&
           WEXITSTATUS(ws) == argOr(0, 0);
      child = -1;
    } else {
      fprintf(stderr, "vmdb-console-sim: unknown step: %s\n", line.c_str());
      return 1;
    }
    if (!ok) {
      fprintf(stderr, "vmdb-console-sim: step failed: %s\n", line.c_str());
      c.Close();
      if (child > 0) waitpid(child, nullptr, 0);
      return 2;
    }
  }
  c.Close();
  if (child > 0) waitpid(child, nullptr, 0);
  return 0;
}
