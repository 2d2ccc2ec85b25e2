// vmdb-console-sim's core, shared by its files: the console's end of the
// database pipe (wire tokens, sections, the mirror of values and versions,
// staged changes and commits, subscriptions) and the bridge's conventions
// (the element ids, "$vm/", "$host/" and "$event/" in paths, message events
// answered by a policy). Script steps beyond the core's are registered by
// the file of their area with CONSOLESIM_STEP (commands.cpp: commands, state
// requests and cancelling); main (consolesim.cpp) runs the script.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <openssl/sha.h>

#include "common/toolargs.h"
#include "support/wire_codec.h"
#include "vmdb-console-sim/statusnames.h"

namespace consolesim {


inline int64_t NowMs() {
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
inline bool ParseSections(const std::vector<std::string> &tokens, std::vector<Section> *out) {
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

inline std::string JoinPath(const std::string &base, const std::string &rel) {
  if (rel.empty()) return base;
  std::string p = base + rel;
  if (p.back() != '/') p += '/';
  return p;
}

// A script's text with its escapes, \n, \0, \\, \" and \xHH (two
// hexadecimal digits), in *out; false, with why, at a backslash that is
// none of these (a trailing one among them), so that no escape is sent as
// something it does not say.
inline bool Unescape(const std::string &s, std::string *out, std::string *why) {
  auto hex = [](char c) { return isxdigit(static_cast<unsigned char>(c)) != 0; };
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      *out += s[i];
      continue;
    }
    char c = i + 1 < s.size() ? s[i + 1] : '\0';
    if (c == 'n' || c == '0' || c == '\\' || c == '"') {
      *out += c == 'n' ? '\n' : c == '0' ? '\0' : c;
      ++i;
    } else if (c == 'x' && i + 3 < s.size() && hex(s[i + 2]) && hex(s[i + 3])) {
      *out += static_cast<char>(strtol(s.substr(i + 2, 2).c_str(), nullptr, 16));
      i += 3;
    } else {
      *why = i + 1 == s.size() ? "a backslash ends the text"
                               : "\\" + s.substr(i + 1, c == 'x' ? 3 : 1) +
                                     " is no escape (\\n, \\0, \\\\, \\\" or \\xHH)";
      return false;
    }
  }
  return true;
}

// A value on one printed line: line breaks written as "\n".
inline std::string OneLine(const std::string &text) {
  std::string out;
  for (char ch : text) {
    if (ch == '\n') out += "\\n";
    else out += ch;
  }
  return out;
}

// The host element's id: the first eight bytes of the SHA-1 digest of the
// host UUID, read least significant first, as 16 hexadecimal digits.
inline std::string HostId(const std::string &uuid) {
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char *>(uuid.data()), uuid.size(), d);
  unsigned long long v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | d[i];
  char buf[17];
  snprintf(buf, sizeof buf, "%016llx", v);
  return buf;
}

// Whether a status is final: a state request's ends "done", "canceled" or
// "error"; a command's is anything but empty and "inProgress".
inline bool RequestEnded(const std::string &status) {
  return status == "done" || status == "canceled" || status == "error";
}
inline bool CommandEnded(const std::string &status) {
  return !status.empty() && status != "inProgress";
}

// A command's or request's error as printed: its code and the error text
// the console received, or that it received none.
inline std::string ErrorDetail(const std::string &code, const std::string &text) {
  return (code.empty() ? "no code" : code) +
         (text.empty() ? std::string(", no error text") : ", \"" + OneLine(text) + "\"");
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
      int r = Read(10000, &s);
      if (r != 1) {
        SetWhy(r == 0 ? "no answer came within 10000 ms" : ClosedWhy());
        return false;
      }
      answer_ += lastRaw_;
      for (const Section &x : s) {
        if (x.keyword == "STATUS") {
          lastStatus_ = atoi(x.arg.c_str());
          SetWhy("tessel refused the subscription with STATUS " + StatusWithName(x.arg));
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
      int r = left <= 0 ? 0 : Read(static_cast<int>(left), &s);
      if (r != 1) {
        SetWhy(r == 0 ? "no STATUS came within " + std::to_string(ms) + " ms" : ClosedWhy());
        return false;
      }
      for (const Section &x : s) {
        if (x.keyword != "STATUS") continue;
        lastStatus_ = atoi(x.arg.c_str());
        if (lastStatus_ == want) return true;
        SetWhy("tessel answered STATUS " + StatusWithName(x.arg) +
               (want != 0 ? " where " + std::to_string(want) + " was wanted" : ""));
        return false;
      }
    }
  }

  // Why the last step failed, as the console saw it ("" when it has no
  // more to say than the step's own output); the runner clears it before
  // each step.
  void SetWhy(const std::string &why) { why_ = why; }
  const std::string &Why() const { return why_; }
  void ClearWhy() { why_.clear(); }
  std::string ClosedWhy() const {
    return closed_ ? "tessel closed the pipe" : "tessel sent what the console cannot read";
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
      if (mount.empty()) {
        SetWhy(pending_[i].path + " lies below no subscribed element");
        pending_.clear();
        return false;
      }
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

  // Called for every message event of the VM element each time events are
  // served, before the answer policy, with the event's element path; while
  // one is set, the watch leaves the events' nodes to it.
  using EventHook = void (*)(Console &c, const std::string &event);
  void SetEventHook(EventHook hook) { eventHook_ = hook; }
  // Counts a line printed by a hook as the watch's own.
  void NotePrinted() { ++printed_; }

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
  // The values mirrored at and below prefix, in path order.
  std::vector<std::pair<std::string, std::string>> ValuesBelow(const std::string &prefix) const {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto it = mirror_.lower_bound(prefix);
         it != mirror_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
      if (it->second.hasValue) out.emplace_back(it->first, it->second.value);
    }
    return out;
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
      if (EventHolds(e, match)) {
        seen_.insert(e);
        event_ = e;
        return true;
      }
    }
    return false;
  }

  // Answers every unanswered event by the policy, each in its own commit.
  void Service() {
    if (eventHook_ != nullptr) {
      for (const std::string &e : Events()) eventHook_(*this, e);
    }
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
        if (EventHolds(e, r.match)) {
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
             OneLine(Value(e + "text/")).c_str(), choice.c_str(), suppress ? ", suppressed" : "");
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
  // The last non-empty value a status node (path ending "/status/") had.
  std::string StatusSeen(const std::string &path) const {
    auto it = statusSeen_.find(path);
    return it != statusSeen_.end() ? it->second : "";
  }
  const std::string &Vm() const { return vm_; }
  // How many changes the watch has printed so far.
  size_t Printed() const { return printed_; }
  bool Closed() const { return closed_; }
  int Fd() const { return fd_; }
  int lastStatus() const { return lastStatus_; }

 private:
  struct Op {
    int op;
    std::string path;
    std::string value;
  };

  // Whether event e's id or text contains match.
  bool EventHolds(const std::string &e, const std::string &match) const {
    return Value(e + "id/").find(match) != std::string::npos ||
           Value(e + "text/").find(match) != std::string::npos;
  }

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
        // A request's or command's status may be removed right after it
        // ends: its last value is kept here.
        if (!r[4].empty() && full.size() > 8 && full.compare(full.size() - 8, 8, "/status/") == 0) {
          statusSeen_[full] = r[4];
        }
      } else if (op == 2) {
        e.hasValue = false;
        e.value.clear();
      }
      bool event = eventHook_ != nullptr && !vm_.empty() &&
                   full.compare(0, vm_.size() + 10, vm_ + "msg/event/") == 0;
      if (!watch_.empty() && !event && full.compare(0, watch_.size(), watch_) == 0) {
        ++printed_;
        printf("  console sees %s = %s\n", Readable(full).c_str(),
               op == 1 ? ("\"" + OneLine(r[4]) + "\"").c_str() : "(unset)");
        fflush(stdout);
      }
    }
  }

  std::string vm_, host_, event_, watch_, why_;
  EventHook eventHook_ = nullptr;
  Policy policy_ = Policy::Hold;
  std::string autoChoice_ = "0";
  std::vector<AnswerRow> table_;
  std::set<std::string> answered_, seen_;
  bool servicing_ = false;
  size_t printed_ = 0;
  int fd_;
  bool fragment_ = false;
  bool closed_ = false;
  wire::Decoder dec_;
  std::string raw_, lastRaw_, answer_;
  std::map<std::string, Entry> mirror_;
  std::map<std::string, std::string> statusSeen_;
  std::vector<std::string> mounts_;
  std::vector<Op> pending_;
  int lastStatus_ = 0;
};

// Whether a command or request ended as wanted (an empty want takes any);
// when not, the console's why says how it ended instead.
inline bool WantedEnd(Console &c, const std::string &status, const std::string &code,
                      const std::string &wantStatus, const std::string &wantCode) {
  if ((wantStatus.empty() || wantStatus == status) && (wantCode.empty() || wantCode == code)) {
    return true;
  }
  std::string ended = "it ended \"" + status + "\"";
  if (!code.empty()) ended += " with " + StatusWithName(code);
  std::string wanted = wantStatus.empty() ? "" : "\"" + wantStatus + "\"";
  if (!wantCode.empty()) wanted += (wanted.empty() ? "" : " with ") + StatusWithName(wantCode);
  c.SetWhy(ended + " where " + wanted + " was wanted");
  return false;
}

// A script step of an area file: (console, the words after the step's name,
// the whole line) -> true when it held. Its usage (the words it takes) is
// shown by --help and when the step fails.
using StepFn = bool (*)(Console &c, const std::vector<std::string> &args, const std::string &line);
// The words after a step's name, checked before the script runs: "" when
// the step takes them, else what is wrong with *word the index of the word
// to blame (args.size() when one is missing).
using CheckFn = std::string (*)(const std::vector<std::string> &args, size_t *word);
struct StepRow {
  StepFn fn;
  CheckFn check;
  const char *usage;
  const char *help;
};
inline std::map<std::string, StepRow> &Steps() {
  static std::map<std::string, StepRow> steps;
  return steps;
}
struct StepRegistrar {
  StepRegistrar(const char *name, const char *usage, const char *help, CheckFn check, StepFn fn) {
    Steps()[name] = {fn, check, usage, help};
  }
};

// The kinds of words the steps take, and how a refusal names them.
constexpr long kMaxWaitMs = 24L * 3600 * 1000;
inline bool WordMs(const std::string &w) {
  long v = 0;
  return ToolArgs_Int(w, 0, kMaxWaitMs, &v);
}
inline const char *WantMs() { return "wanted milliseconds, a whole number from 0 to 86400000"; }
inline bool WordCode(const std::string &w) {
  long v = 0;
  return ToolArgs_Int(w, INT32_MIN, INT32_MAX, &v);
}
inline const char *WantCode() { return "wanted a status code, a whole number"; }
// A path of the bridge's tree as the steps take one: absolute, or below
// one of the elements named "$vm/", "$host/" and "$event/".
inline bool WordPath(const std::string &w) {
  return w.rfind("/", 0) == 0 || w.rfind("$vm/", 0) == 0 || w.rfind("$host/", 0) == 0 ||
         w.rfind("$event/", 0) == 0;
}
inline const char *WantPath() {
  return "wanted a path: /..., or one below \"$vm/\", \"$host/\" or \"$event/\"";
}

// "PREFIXK=V" (prefix "in/" or "val/") whose key K is one or more names
// parted by "/", none of them empty; PREFIXK in *key.
inline bool WordAssign(const std::string &w, const std::string &prefix, std::string *key) {
  size_t eq = w.find('=');
  if (eq == std::string::npos || w.compare(0, prefix.size(), prefix) != 0) return false;
  *key = w.substr(0, eq);
  std::string k = key->substr(prefix.size());
  return !k.empty() && k.front() != '/' && k.back() != '/' && k.find("//") == std::string::npos;
}

// The options of the command steps, wherever they stand: expect=STATUS,
// code=N, ms=N and the flags nowait, batch and stage, each checked and
// refused where the step (allowed: "expect=", "nowait", ...) takes no such
// option, or given twice, and expect=, code= and ms= refused beside a flag
// that waits for nothing. STATUS is a final status: a command's ends
// "done" or "error", a state request's (request true) also "canceled". The
// indexes of the other words go to *rest.
inline std::string CheckOptions(const std::vector<std::string> &args,
                                const std::vector<std::string> &allowed,
                                std::vector<size_t> *rest, size_t *word, bool request = false) {
  std::map<std::string, size_t> given;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string &a = args[i];
    size_t eq = a.find('=');
    std::string key = eq == std::string::npos ? a : a.substr(0, eq + 1);
    bool option = key == "expect=" || key == "code=" || key == "ms=" || key == "nowait" ||
                  key == "batch" || key == "stage";
    if (!option) {
      rest->push_back(i);
      continue;
    }
    *word = i;
    bool taken = false;
    for (const std::string &k : allowed) taken = taken || k == key;
    if (!taken) return "this step takes no " + key;
    std::string value = eq == std::string::npos ? "" : a.substr(eq + 1);
    if (key == "expect=" && value != "done" && value != "error" &&
        (!request || value != "canceled")) {
      return request ? "wanted expect=done, expect=canceled or expect=error"
                     : "wanted expect=done or expect=error";
    }
    if (key == "code=" && !WordCode(value)) return "wanted code=N, a whole number";
    if (key == "ms=" && !WordMs(value)) return "wanted ms=N, milliseconds from 0 to 86400000";
    if (!given.emplace(key, i).second) return key + " given twice";
  }
  for (const char *flag : {"nowait", "batch", "stage"}) {
    if (given.count(flag) == 0) continue;
    for (const char *waits : {"expect=", "code=", "ms="}) {
      auto it = given.find(waits);
      if (it == given.end()) continue;
      *word = it->second;
      return std::string(flag) + " waits for nothing: " + waits + " would be dropped";
    }
  }
  return "";
}

// A command's inputs in/K=V (the words at indexes), each key once.
inline std::string CheckInputs(const std::vector<std::string> &args,
                               const std::vector<size_t> &indexes, size_t *word) {
  std::set<std::string> keys;
  for (size_t i : indexes) {
    *word = i;
    std::string key;
    if (!WordAssign(args[i], "in/", &key)) return "wanted an input in/K=V";
    if (!keys.insert(key).second) return key + " given twice";
  }
  return "";
}

// Shows a message event the first time it is met, as its text and
// numbered choices, and tells when the peer withdraws it (dialogs.cpp; the
// interactive mode's event hook).
void Dialogs_Announce(Console &c, const std::string &event);

#define CONSOLESIM_CAT2(a, b) a##b
#define CONSOLESIM_CAT(a, b) CONSOLESIM_CAT2(a, b)
#define CONSOLESIM_STEP(name, usage, help, check, fn) \
  static ::consolesim::StepRegistrar CONSOLESIM_CAT(step_, __LINE__)(name, usage, help, check, fn)

}  // namespace consolesim
