// ork-sim: plays the legacy virtual-machine process "ORK" (or the host server
// "brannockd") on one IPC link, written from the wire format on the ipcwire
// codec. It answers the negotiation, configuration, application-state,
// power, barrier and host-server calls of a peer, runs a scenario file
// (send, call, expect, reply delay, raw bytes, close), injects faults, and
// writes a JSON-lines transcript. The answers are tables of rows, one row a
// message: the base table serves every session; a model (--model vm, the
// virtual machine that the bridge tessel connects to as its user interface)
// adds its own rows, options, scenario lines and what it says once the
// interface is agreed, each model area in a file of its own (sim.h).
//
//   ork-sim [options] --fd N
//   ork-sim [options] --spawn -- PROGRAM ARGS...   ({fd} in ARGS becomes the child's end)
//
// Options: the core's are kCoreOptions below, each model's registered with
// its help line beside its code; --help prints them all with their defaults.
// A value that is not what the option takes is refused (status 3).
// Scenario lines: send NAME VALUES [pri=N] | call NAME VALUES | reply NAME
// [MS] (the reply to the last send of NAME) | expect NAME [MS [TEXT]] (TEXT:
// what its decoded values must contain, as the transcript writes them) |
// show NAME [MS [TEXT]] (expect, and print what came) | say TEXT | delay MS |
// raw HEX | expect-close [MS] | close | reply-delay MS (later replies wait) |
// replies NAME on|off (replies to NAME sent or held back); and the models'
// own lines (vmpower.cpp).
// Exit status: 0 when the scenario ran through (and a spawned child exited 0),
// 2 when an expectation failed, 3 on a link or usage error, else the child's.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "ipc/ipcversionmaps.h"
#include "common/peerspawn.h"
#include "common/toolargs.h"
#include "sim.h"

namespace orksim {

namespace {

// A null map means that numbers travel unchanged. The first row has to stay the newest version:
// Run starts the session on it, and AcceptableVersion measures "newer" against it.
const Version kVersions[] = {
    {11, 4, nullptr, nullptr, 0},
    {10, 34, kIPCOut_10_34, kIPCIn_10_34, kIPCInCount_10_34},
    {9, 11, kIPCOut_9_11, kIPCIn_9_11, kIPCInCount_9_11},
    {8, 10, kIPCOut_8_10, kIPCIn_8_10, kIPCInCount_8_10},
    {6, 20, kIPCOut_6_20, kIPCIn_6_20, kIPCInCount_6_20},
    {4, 2, kIPCOut_4_2, kIPCIn_4_2, kIPCInCount_4_2},
    {2, 0, kIPCOut_2_0, kIPCIn_2_0, kIPCInCount_2_0},
};


}  // namespace

// A function-local static is built at its first call, so the registrations that model files make
// at namespace scope find it ready, whatever order the files' globals are initialised in.
Registry &TheRegistry() {
  static Registry registry;
  return registry;
}

// The scenario's expect and show search this text for their TEXT, so its exact form matters: no
// spaces after commas, reals with six decimals (0.5 becomes 0.500000), a missing string as null,
// and a blob as its size only, such as {"blob":4}.
std::string ValuesJson(const std::vector<Value> &values) {
  std::string out = "[";
  for (size_t k = 0; k < values.size(); k++) {
    const Value &v = values[k];
    if (k) out += ",";
    if (v.array) {
      out += "[";
      // Which vector holds an array's items depends on the type; the 32-bit and 64-bit whole
      // numbers share ints.
      size_t n = v.type == 'f' ? v.doubles.size()
                 : v.type == 'a' ? v.bools.size()
                 : v.type == 's' ? v.strs.size()
                                 : v.ints.size();
      for (size_t j = 0; j < n; j++) {
        if (j) out += ",";
        if (v.type == 'f') out += std::to_string(v.doubles[j]);
        else if (v.type == 'a') out += v.bools[j] ? "true" : "false";
        else if (v.type == 's') out += v.strs[j] ? JsonString(*v.strs[j]) : "null";
        else out += std::to_string(v.ints[j]);
      }
      out += "]";
    } else if (v.type == 'f') {
      out += std::to_string(v.f);
    } else if (v.type == 'a') {
      out += v.i ? "true" : "false";
    } else if (v.type == 's') {
      out += v.s ? JsonString(*v.s) : "null";
    } else if (v.type == 'b') {
      out += "{\"blob\":" + std::to_string(v.blob.size()) + "}";
    } else {
      out += std::to_string(v.i);
    }
  }
  return out + "]";
}

// Flushed line by line, so the transcript can be followed while the simulator runs and keeps what
// was written if the process is killed.
void Sim::Note(const std::string &json) {
  if (transcript_ != nullptr) {
    fprintf(transcript_, "%s\n", json.c_str());
    fflush(transcript_);
  }
}

// Splits each line at its first '=', so a value may contain more of them. Blank lines, lines that
// start with '#' and lines without '=' are skipped; of two lines with the same name the later one
// wins.
void Sim::LoadConfig() {
  for (const std::string &line : opt_.configLines) {
    size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    std::string name = line.substr(0, eq), value = line.substr(eq + 1);
    auto trim = [](std::string &s) {
      while (!s.empty() && isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
      while (!s.empty() && isspace(static_cast<unsigned char>(s.front()))) s.erase(0, 1);
      // The quotes go after the outer spaces and only one pair of them, so spaces inside the
      // quotes stay part of the value.
      if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    };
    trim(name);
    trim(value);
    config_[name] = value;
  }
}

// Loops because one call may take only part of the bytes. A failed write reports nothing to the
// caller: it sets closed_, drops the rest, and the next Pump or ReadSome sees the closed link.
void Sim::Write(const std::string &bytes) {
  size_t step = opt_.byteWrites ? 1 : bytes.size();
  for (size_t done = 0; done < bytes.size() && !closed_;) {
    size_t n = std::min(step, bytes.size() - done);
    ssize_t r = ssl_ != nullptr ? SSL_write(ssl_, bytes.data() + done, static_cast<int>(n))
                                : write(opt_.fd, bytes.data() + done, n);
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      closed_ = true;
      return;
    }
    done += static_cast<size_t>(r);
  }
}

// From this side's number to the agreed version's. Numbers below 128 are the same in each version;
// a number past the end of the map gives -1.
int Sim::ToWire(int n) const {
  if (n < 128 || version_->out == nullptr) return n;
  return n < kIPCVersionMapSize ? version_->out[n] : -1;
}

// The way back. A -1 from here makes Handle report an unknown number and drop the frame.
int Sim::FromWire(int w) const {
  if (w < 128 || version_->in == nullptr) return w;
  return w < version_->inCount ? version_->in[w] : -1;
}

// A reply copies the request's header and adds the reply bit, so its sequence number and type are
// those the peer sent; n and pri play no part then. Anything else takes the next sequence number
// and is numbered by the current version.
uint32_t Sim::SendMsg(int n, const std::string &payload, int16_t pri, bool reply,
                      const Frame *request) {
  ipcwire::Header h;
  if (reply) {
    h = request->header;
    h.type |= ipcwire::kReplyBit;
  } else {
    h.seq = seq_++;
    h.type = static_cast<uint16_t>(ToWire(n));
    h.pri = pri;
  }
  Write(ipcwire::EncodeFrame(h, payload));
  return h.seq;
}

void Sim::Reply(const Frame &f, int n, const std::vector<Value> &values) {
  const IPCMessageRowData *row = ipcwire::FindRow(n);
  // A held reply still leaves a line in the transcript, marked "held", so a peer's timeout can be
  // matched to its request.
  if (opt_.noReplies || dropped_.count(n) != 0) {
    Note("{\"dir\":\"reply\",\"msg\":" + JsonString(row->name) + ",\"seq\":" +
         std::to_string(f.header.seq) + ",\"held\":true}");
    return;
  }
  // This sleep stops the whole simulator: nothing is read meanwhile, and requests that arrive wait
  // their turn. Replies therefore keep the order of their requests.
  if (opt_.replyDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(opt_.replyDelayMs));
  std::string payload = ipcwire::Encode(ipcwire::Split(row->signature).reply, values);
  SendMsg(n, payload, 0, true, &f);
  Note("{\"dir\":\"reply\",\"msg\":" + JsonString(row->name) + ",\"seq\":" +
       std::to_string(f.header.seq) + ",\"values\":" + ValuesJson(values) + "}");
}

// The set holds this side's numbers, not the wire's, so it stays right when the agreed version
// changes.
void Sim::DropReplies(const std::string &name, bool drop) {
  const IPCMessageRowData *row = ipcwire::FindRowByName(name);
  if (row == nullptr) return;
  if (drop) {
    dropped_.insert(row->number);
  } else {
    dropped_.erase(row->number);
  }
}

// The base rows first: a model's row for the same message replaces them.
void Sim::LoadAnswers() {
  for (bool base : {true, false}) {
    for (const Registry::Table &t : TheRegistry().tables) {
      // In the first pass only tables without a model name get through, in the second only named
      // ones, and of those only the ones IsModel accepts for this session.
      if (t.model.empty() != base || !IsModel(t.model)) continue;
      for (size_t k = 0; k < t.count; k++) {
        // Rows name their message, but Answer looks up by number. A name that the message table
        // lacks is skipped without a word.
        const IPCMessageRowData *row = ipcwire::FindRowByName(t.rows[k].name);
        if (row != nullptr) answers_[row->number] = t.rows[k].answer;
      }
    }
  }
}

std::optional<std::string> Sim::ConfigValue(const std::string &name) const {
  auto it = config_.find(name);
  if (it == config_.end()) return std::nullopt;
  return it->second;
}

// Encodes values by the message's argument part, sends them and notes them
// in the transcript; the message's sequence number.
uint32_t Sim::SendValues(const IPCMessageRowData *row, const std::vector<Value> &values,
                         int16_t pri) {
  uint32_t seq = SendMsg(row->number, ipcwire::Encode(ipcwire::Split(row->signature).args, values),
                         pri);
  Note("{\"dir\":\"send\",\"msg\":" + JsonString(row->name) + ",\"seq\":" +
       std::to_string(seq) + ",\"values\":" + ValuesJson(values) + "}");
  return seq;
}

// name has to be in the message table, because SendValues uses the row at once.
void Sim::Send(const std::string &name, const std::vector<Value> &values) {
  SendValues(ipcwire::FindRowByName(name), values, static_cast<int16_t>(opt_.host ? -1 : 4));
}

// Sends and then waits, handling whatever else arrives in the meantime. Answers to the peer's
// requests can therefore run, and change state, before this returns.
bool Sim::Call(const std::string &name, const std::vector<Value> &values, int ms,
               std::vector<Value> *reply) {
  const IPCMessageRowData *row = ipcwire::FindRowByName(name);
  uint32_t seq = SendValues(row, values, static_cast<int16_t>(opt_.host ? -1 : 4));
  return AwaitReply(row, seq, ms, reply);
}

// Waits for the reply to seq and records it (its values in *values when
// asked); false when none came in time or it did not decode.
bool Sim::AwaitReply(const IPCMessageRowData *row, uint32_t seq, int ms,
                     std::vector<Value> *values) {
  // The reply stays in replies_ after it is read, so a "reply" line that follows a "call" of the
  // same message finds it at once.
  if (!Pump(ms, [&] { return replies_.count(seq) != 0; })) return false;
  std::vector<Value> r;
  std::string why;
  // A reply that does not decode goes into the transcript with its error and counts as none, and
  // *values stays as it was.
  bool ok = ipcwire::Decode(ipcwire::Split(row->signature).reply, replies_[seq].payload, &r, &why);
  Note("{\"dir\":\"recv\",\"reply\":" + JsonString(row->name) + ",\"seq\":" +
       std::to_string(seq) + (ok ? ",\"values\":" + ValuesJson(r) : ",\"error\":" + JsonString(why)) +
       "}");
  if (ok && values != nullptr) *values = std::move(r);
  return ok;
}

// The minor number goes first here, the reverse of AnswerQueryInterface: version 2.1 is sent as 1,
// 2.
void Sim::AnswerInitial(const Frame &f, int n) {
  Reply(f, n, {Value::Int(opt_.initialMinor), Value::Int(opt_.initialMajor)});
}

// Agrees to exactly one version, the one set by --accept. A peer that offers several asks once for
// each, and gets a refusal until the right one comes; as the host the interface name has to match
// too.
void Sim::AnswerQueryInterface(const Frame &f, int n, const std::vector<Value> &a) {
  bool ok = !opt_.acceptNone && a[1].i == opt_.acceptMajor && a[2].i == opt_.acceptMinor &&
            (!opt_.host || a[0].s == std::string("tarvelink-temp"));
  // Recorded before the outcome is known to anyone else, so that a failing "agreed" line can list
  // the versions that were refused.
  asked_.push_back(std::to_string(a[1].i) + "." + std::to_string(a[2].i));
  if (ok) {
    agreed_ = true;
    Tell("agreed on interface " + asked_.back() + " (" + a[0].s.value_or("") +
         ") after tessel asked for " + std::to_string(asked_.size()) +
         (asked_.size() == 1 ? " version" : " versions"));
  }
  // The accepted version is in the reply even when the flag says no.
  Reply(f, n, {Value::Int(opt_.acceptMajor), Value::Int(opt_.acceptMinor), Value::Int(0),
               Value::Bool(ok)});
  if (!ok) return;
  // From here on messages are numbered by the agreed version, so this has to come before
  // SendWrongRole and the models' Agreed calls. A version newer than the table matches no row and
  // leaves version_ as it was, on the first row, without number maps.
  for (const Version &v : kVersions) {
    if (v.major == opt_.acceptMajor && v.minor == opt_.acceptMinor) version_ = &v;
  }
  if (opt_.wrongRole) SendWrongRole();
  Agreed();
}

// Lets the models of this session start talking; the callbacks of the others stay silent.
void Sim::Agreed() {
  for (const auto &a : TheRegistry().agreed) {
    if (IsModel(a.first)) a.second(*this);
  }
}

// For answer rows that have nothing special to say. A one-way message gets nothing, since its
// signature has no reply part.
void Sim::ReplyZero(const Frame &f, int n) {
  const IPCMessageRowData *row = ipcwire::FindRow(n);
  if (ipcwire::Split(row->signature).hasReply) {
    Reply(f, n, ipcwire::ZeroValues(ipcwire::Split(row->signature).reply));
  }
}

// Handle calls this only when the arguments decoded, so the second decoding here needs no check
// and the answer functions can index a by the signature. A message without an answer row still
// gets a reply of zero values if it expects one, so the peer is not left waiting.
void Sim::Answer(const Frame &f, int n, const IPCMessageRowData *row) {
  std::vector<Value> a;
  ipcwire::Decode(ipcwire::Split(row->signature).args, f.payload, &a);
  auto it = answers_.find(n);
  if (it != answers_.end()) {
    it->second(*this, f, n, a);
    return;
  }
  std::string reply = ipcwire::Split(row->signature).reply;
  if (ipcwire::Split(row->signature).hasReply) Reply(f, n, ipcwire::ZeroValues(reply));
}

// Neither message's role set holds this side's role ("ORK" 0x10000,
// "brannockd" 0x800000), so the receiver must not run it.
void Sim::SendWrongRole() {
  const char *name = opt_.host ? "Gui_AppStateChangeStateCallback" : "MKSServer_RequestInitial";
  std::vector<Value> values;
  if (opt_.host) values = {Value::Int(0), Value::Int(9)};
  const IPCMessageRowData *row = ipcwire::FindRowByName(name);
  // Goes through SendMsg instead of SendValues so that the transcript line can carry the "fault"
  // mark.
  uint32_t seq = SendMsg(row->number, ipcwire::Encode(ipcwire::Split(row->signature).args, values),
                         static_cast<int16_t>(opt_.host ? -1 : 4));
  Note("{\"dir\":\"send\",\"fault\":\"wrong role\",\"msg\":" + JsonString(name) +
       ",\"seq\":" + std::to_string(seq) + ",\"values\":" + ValuesJson(values) + "}");
}

// Takes one frame from the link: files it if it is a reply, else notes it, queues it for the
// scenario and answers it. A wrong magic ends the session, and later frames are not looked at.
void Sim::Handle(const Frame &f) {
  if (f.header.magic != ipcwire::kMagic) {
    Note("{\"dir\":\"recv\",\"error\":\"bad magic\"}");
    closed_ = true;
    return;
  }
  if (f.IsReply()) {
    // Replies are filed by sequence number without a transcript line; AwaitReply writes that line,
    // so a reply that nobody waits for leaves no trace.
    replies_[f.header.seq] = f;
    return;
  }
  int n = FromWire(f.Number());
  // Rules out both 0 and the -1 that FromWire gives for a number outside its map.
  const IPCMessageRowData *row = n > 0 ? ipcwire::FindRow(n) : nullptr;
  if (row == nullptr) {
    Note("{\"dir\":\"recv\",\"error\":\"unknown number\",\"number\":" + std::to_string(f.Number()) +
         "}");
    return;
  }
  std::vector<Value> values;
  std::string why;
  ++receivedCount_;
  bool ok = ipcwire::Decode(ipcwire::Split(row->signature).args, f.payload, &values, &why);
  Note("{\"dir\":\"recv\",\"msg\":" + JsonString(row->name) + ",\"number\":" + std::to_string(n) +
       ",\"seq\":" + std::to_string(f.header.seq) + ",\"pri\":" + std::to_string(f.header.pri) +
       (ok ? ",\"values\":" + ValuesJson(values) : ",\"error\":" + JsonString(why)) + "}");
  // The configuration reads come by the hundred whenever the user
  // interface loads the configuration: they stay in the transcript only.
  if (opt_.printReceived && std::string(row->name).rfind("Config", 0) != 0) {
    printf("  peer received %s %s\n", row->name, ok ? ValuesJson(values).c_str() : why.c_str());
    fflush(stdout);
  }
  // The queued copy carries this side's number, because "expect" compares it with the message
  // table. The original keeps the wire's type, which Reply needs for its header, so Answer is
  // given f and not this copy.
  Frame local = f;
  local.header.type = static_cast<uint16_t>(n);
  // Queued even when the arguments did not decode, so "expect" without a TEXT still sees the
  // message; only the answer is left out.
  received_.push_back(local);
  if (ok) Answer(f, n, row);
}

// One wait and at most one read, then each complete frame that this made available is handled.
// False means that the link is closed; a timeout is true, since nothing is wrong.
bool Sim::ReadSome(int timeoutMs) {
  if (closed_) return false;
  // TLS may already hold decrypted bytes that poll cannot see on the descriptor. Without this
  // check they would lie unread until the peer sent something more.
  bool pending = ssl_ != nullptr && SSL_pending(ssl_) > 0;
  if (!pending) {
    struct pollfd p = {opt_.fd, POLLIN, 0};
    int r = poll(&p, 1, timeoutMs);
    // Covers a timeout and an interrupted poll alike; the caller's loop decides whether to wait
    // again.
    if (r <= 0) return true;
  }
  char buf[65536];
  ssize_t n = ssl_ != nullptr ? SSL_read(ssl_, buf, sizeof buf) : read(opt_.fd, buf, sizeof buf);
  if (n <= 0) {
    if (n < 0 && errno == EINTR) return true;
    closed_ = true;
    Note("{\"dir\":\"link\",\"event\":\"closed\"}");
    return false;
  }
  reader_.Feed(buf, static_cast<size_t>(n));
  // One read may bring several frames or just a piece of one, so frames are taken until the reader
  // has no whole one left.
  Frame f;
  ipcwire::FrameReader::Result r;
  while ((r = reader_.Next(&f)) == ipcwire::FrameReader::kFrame) Handle(f);
  if (r == ipcwire::FrameReader::kTooLong) {
    Note("{\"dir\":\"recv\",\"error\":\"frame too long\"}");
    closed_ = true;
  }
  return !closed_;
}

// The simulator's only receiving loop: whatever waits, waits here, and the peer is served
// meanwhile. The condition is asked first, so a wait already met reads nothing, and once more at
// the deadline or after the link closed. Waiting goes in steps of 50 ms, so on a quiet link "delay
// 10" takes about 50.
bool Sim::Pump(int timeoutMs, const std::function<bool()> &done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (closed_ || std::chrono::steady_clock::now() > deadline) return done();
    ReadSome(50);
  }
  return true;
}

// Up to one day: 24 * 3600 * 1000 = 86400000.
bool ScenarioMs(const std::string &word) {
  long v = 0;
  return ToolArgs_Int(word, 0, 86400000, &v);
}

namespace {

// A whole number in [lo, hi], decimal or 0x hexadecimal, nothing after it.
bool WholeNumber(const std::string &text, long long lo, long long hi, int64_t *out) {
  // ToolArgs_Number fills a long long, which need not be the same type as int64_t, so its address
  // cannot simply be passed on. *out is written only on success.
  long long v = 0;
  if (!ToolArgs_Number(text, lo, hi, &v)) return false;
  *out = v;
  return true;
}

bool Truth(const std::string &text, int64_t *out) {
  if (text != "true" && text != "false" && text != "1" && text != "0") return false;
  *out = text == "true" || text == "1";
  return true;
}

// Appends to *out, so several words can be collected in one string. No digits at all are fine,
// which makes "b:" an empty blob.
bool HexBytes(const std::string &hex, std::string *out) {
  if (hex.size() % 2 != 0 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return false;
  }
  // The digits were checked above, so std::stoi cannot throw here.
  for (size_t k = 0; k < hex.size(); k += 2) {
    out->push_back(static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16)));
  }
  return true;
}

// One item of type t: a d takes what its 32 bits hold, signed or not; a
// quoted string is read by ParseOne, so here only null is one.
bool Scalar(char t, const std::string &text, Value *v) {
  switch (t) {
    case 'd':
      return WholeNumber(text, INT32_MIN, UINT32_MAX, &v->i);
    case 'l':
      return WholeNumber(text, INT64_MIN, INT64_MAX, &v->i);
    case 'f':
      return ToolArgs_Real(text, &v->f);
    case 'a':
      return Truth(text, &v->i);
    case 'b':
      return text.rfind("b:", 0) == 0 && HexBytes(text.substr(2), &v->blob);
    default:
      v->s.reset();
      return text == "null";
  }
}

// The reason ParseOne starts from; a more exact one replaces it where there is one.
const char *Wanted(char t, bool array) {
  switch (t) {
    case 'd':
      return array ? "wanted an array of 32-bit whole numbers, [1,2]" : "wanted a 32-bit whole number";
    case 'l':
      return array ? "wanted an array of 64-bit whole numbers, [1,2]" : "wanted a 64-bit whole number";
    case 'f':
      return array ? "wanted an array of numbers, [0.5,2]" : "wanted a number";
    case 'a':
      return array ? "wanted an array of true, false, 1 or 0, [true,0]" : "wanted true, false, 1 or 0";
    case 'b':
      return "wanted bytes, b: and an even number of hexadecimal digits";
    default:
      return array ? "wanted an array of strings in double quotes or null, [\"a b\",null]"
                   : "wanted a string in double quotes, \"a b\", or null";
  }
}

// A string in double quotes at text[*at] (its opening quote), \n and \"
// and \\ escaped, *at moved past its closing quote; false, with why,
// without one.
bool QuotedText(const std::string &text, size_t *at, std::string *out, std::string *why) {
  // Adds to *out without clearing it, so the caller passes an empty string.
  for (size_t k = *at + 1; k < text.size(); ++k) {
    char c = text[k];
    if (c == '"') {
      *at = k + 1;
      return true;
    }
    // \n becomes a line break, and any other escaped character stands for itself, so \t gives a
    // plain t. A backslash at the very end escapes nothing, and the string then counts as
    // unclosed.
    if (c == '\\' && k + 1 < text.size()) {
      c = text[++k];
      *out += c == 'n' ? '\n' : c;
    } else {
      *out += c;
    }
  }
  *why = "a string without its closing quote";
  return false;
}

// One value of type t from its whole word: a string is always quoted, so
// that a stray word is never sent as one; an array's items are separated
// by commas only.
bool ParseOne(char type, bool array, const std::string &word, Value *v, std::string *why) {
  // The general reason is set up front, so each plain "return false" below already has one. After
  // success *why still holds it and means nothing.
  v->type = type;
  v->array = array;
  *why = Wanted(type, array);
  if (!array) {
    // Only a string that opens with a quote is read here; null and the other types go to Scalar.
    if (type != 's' || word.empty() || word[0] != '"') return Scalar(type, word, v);
    size_t at = 0;
    std::string text;
    if (!QuotedText(word, &at, &text, why)) return false;
    if (at != word.size()) return *why = "something after a string's closing quote", false;
    v->s = text;
    return true;
  }
  if (word.empty() || word[0] != '[') return false;
  size_t at = 1;
  // "[]" is an empty array, not an array of one empty item.
  if (word.compare(at, std::string::npos, "]") == 0) return true;
  for (;;) {
    // A quoted item is read to its closing quote, so a comma or bracket inside it does not end the
    // item.
    if (type == 's' && at < word.size() && word[at] == '"') {
      std::string text;
      if (!QuotedText(word, &at, &text, why)) return false;
      *why = Wanted(type, array);
      v->strs.emplace_back(text);
    } else {
      // There is no skipping of spaces: ValueWords has already cut [1, 2] after the comma, and the
      // word "[1," fails here because no comma or bracket follows.
      size_t stop = word.find_first_of(",]", at);
      if (stop == std::string::npos) return false;
      std::string item = word.substr(at, stop - at);
      at = stop;
      Value one;
      if (type == 's') {
        if (item != "null") return false;
        v->strs.emplace_back(std::nullopt);
      } else if (item.empty() || !Scalar(type, item, &one)) {
        return false;
      } else if (type == 'f') {
        v->doubles.push_back(one.f);
      } else if (type == 'a') {
        v->bools.push_back(static_cast<uint8_t>(one.i));
      } else {
        v->ints.push_back(one.i);
      }
    }
    if (at >= word.size()) return false;
    // The closing bracket has to be the word's last character: [1]2 is refused. So is [1,], whose
    // last item is empty.
    char next = word[at++];
    if (next == ']') return at == word.size();
    if (next != ',') return false;
  }
}

}  // namespace

// Splits at white space, but not inside double quotes when the word starts with a quote or a
// bracket: send X ["a b",null] pri=1 gives four words. In a word that starts otherwise a quote is
// an ordinary character. Both the check and the run split send and call lines here, so they see
// the same words.
std::vector<std::string> ValueWords(const std::string &line) {
  std::vector<std::string> out;
  size_t i = 0;
  for (;;) {
    while (i < line.size() && isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i == line.size()) return out;
    size_t start = i;
    bool quotes = line[i] == '"' || line[i] == '[';
    bool inside = false;
    for (; i < line.size(); ++i) {
      char c = line[i];
      if (!inside && isspace(static_cast<unsigned char>(c))) break;
      // A backslash takes the next character with it, so an escaped quote does not end the quoted
      // part.
      if (quotes && inside && c == '\\' && i + 1 < line.size()) ++i;
      else if (quotes && c == '"') inside = !inside;
    }
    out.push_back(line.substr(start, i - start));
  }
}

// Reads the words after the message's name by its signature, two characters an item. *word is the
// index of the word being read, so on failure it is the one to blame, or words.size() when one is
// missing. *pri keeps the caller's value if no pri= is given.
bool ParseValues(const IPCMessageRowData *row, const std::vector<std::string> &words,
                 std::vector<Value> *out, int16_t *pri, std::string *why, size_t *word) {
  std::string args = ipcwire::Split(row->signature).args;
  size_t next = 0;
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    char d = args[i], t = args[i + 1];
    if (t == 'v') continue;
    bool array = d == '*';
    // Skips the count that follows an array; it is not asked for in the scenario. The arguments
    // *s>d>d therefore want two words, the array and the last number.
    if (array) i += 2;
    *word = next;
    if (next == words.size()) return *why = std::string("missing: ") + Wanted(t, array), false;
    Value v;
    if (!ParseOne(t, array, words[next++], &v, why)) return false;
    out->push_back(v);
  }
  bool priGiven = false;
  // The signature is used up here, so the only word still allowed is one pri=.
  for (; next < words.size(); ++next) {
    *word = next;
    const std::string &w = words[next];
    int64_t p = 0;
    if (w.rfind("pri=", 0) != 0) return *why = "one word too many", false;
    if (priGiven) return *why = "pri= given twice", false;
    if (!WholeNumber(w.substr(4), INT16_MIN, INT16_MAX, &p)) {
      return *why = "wanted pri=N, a 16-bit whole number", false;
    }
    *pri = static_cast<int16_t>(p);
    priGiven = true;
  }
  return true;
}

// Runs the lines from top to bottom and returns 2 at the first that fails, else 0. The peer is
// heard only while a line waits in Pump; lines such as send or say read nothing, and what arrived
// waits for the next one that does.
int Sim::RunScenario() {
  if (opt_.scenario.empty()) {
    // Without a scenario: serve until the peer closes.
    Pump(24 * 3600 * 1000, [] { return false; });
    return 0;
  }
  int lineNo = 0;
  for (const std::string &line : opt_.scenarioLines) {
    // Blank lines and comments count too, so the number matches the file.
    lineNo++;
    std::istringstream words(line);
    std::string cmd;
    if (!(words >> cmd) || cmd[0] == '#') continue;
    // Notes the failure in the transcript and on standard error, and gives the exit status to
    // return.
    auto fail = [&](const std::string &what) {
      Note("{\"dir\":\"scenario\",\"line\":" + std::to_string(lineNo) + ",\"failed\":" +
           JsonString(what) + "}");
      fprintf(stderr, "ork-sim: line %d: %s\n", lineNo, what.c_str());
      return 2;
    };
    if (cmd == "send" || cmd == "call") {
      // The values are read by the words the check read them by.
      std::vector<std::string> all = ValueWords(line);
      std::string name = all.size() > 1 ? all[1] : "";
      const IPCMessageRowData *row = ipcwire::FindRowByName(name);
      if (row == nullptr) return fail("unknown message " + name);
      std::vector<Value> values;
      int16_t pri = static_cast<int16_t>(opt_.host ? -1 : 4);
      std::string why;
      size_t word = 0;
      // The first two words are the command and the name. A line without a name was refused before
      // the run, so begin() + 2 is in range.
      if (!ParseValues(row, std::vector<std::string>(all.begin() + 2, all.end()), &values, &pri,
                       &why, &word)) {
        return fail("bad values for " + name + ": " + why);
      }
      uint32_t seq = SendValues(row, values, pri);
      // Only the latest number is kept for each name: after two sends of one message, "reply"
      // waits for the second.
      lastSent_[name] = seq;
      if (cmd == "call" && !AwaitReply(row, seq, 10000)) return fail("no reply to " + name);
    } else if (cmd == "reply") {
      std::string name;
      int ms = 10000;
      // When MS is left out, the extraction fails at the end of the line before it touches ms, so
      // the 10000 stays.
      words >> name >> ms;
      const IPCMessageRowData *row = ipcwire::FindRowByName(name);
      if (row == nullptr || lastSent_.count(name) == 0) return fail("nothing sent as " + name);
      std::vector<Value> r;
      if (!AwaitReply(row, lastSent_[name], ms, &r)) return fail("no reply to " + name);
      printf("  peer got the reply to %s %s\n", name.c_str(), ValuesJson(r).c_str());
      fflush(stdout);
    } else if (cmd == "say") {
      std::string text;
      // std::ws drops the spaces before the text; those inside it are printed as written.
      std::getline(words >> std::ws, text);
      printf("%s\n", text.c_str());
      fflush(stdout);
    } else if (cmd == "expect" || cmd == "show") {
      std::string name, match;
      int ms = 10000;
      words >> name >> ms >> match;
      const IPCMessageRowData *row = ipcwire::FindRowByName(name);
      if (row == nullptr) return fail("unknown message " + name);
      // A plain substring search in the JSON text, so "show X 1000 2" also accepts a message whose
      // value is 12. TEXT is a single word and cannot contain spaces.
      auto matches = [&](const Frame &f) {
        if (match.empty()) return true;
        std::vector<Value> values;
        ipcwire::Decode(ipcwire::Split(row->signature).args, f.payload, &values);
        return ValuesJson(values).find(match) != std::string::npos;
      };
      Frame got;
      // Searches the queue from the oldest, so a message that came before this line was reached
      // counts as well. The match is taken out, hence two expects of one message need two
      // arrivals; those that do not match stay for later lines.
      bool ok = Pump(ms, [&] {
        for (size_t k = 0; k < received_.size(); k++) {
          if (received_[k].Number() == row->number && matches(received_[k])) {
            got = received_[k];
            received_.erase(received_.begin() + static_cast<long>(k));
            return true;
          }
        }
        return false;
      });
      if (!ok) return fail("expected " + name);
      if (cmd == "show") {
        std::vector<Value> values;
        ipcwire::Decode(ipcwire::Split(row->signature).args, got.payload, &values);
        printf("  peer received %s %s\n", name.c_str(), ValuesJson(values).c_str());
        fflush(stdout);
      }
    } else if (cmd == "delay") {
      int ms = 0;
      words >> ms;
      // Not a sleep: the peer's requests are answered during the delay. It ends early when the
      // link closes.
      Pump(ms, [] { return false; });
    } else if (cmd == "raw") {
      // The digits of all words are joined and go out without a header, so a scenario can write
      // broken or partial frames. The check made sure that each word is whole bytes.
      std::string hex, all;
      while (words >> hex) all += hex;
      std::string bytes;
      for (size_t k = 0; k + 1 < all.size(); k += 2) {
        bytes.push_back(static_cast<char>(std::stoi(all.substr(k, 2), nullptr, 16)));
      }
      Write(bytes);
      Note("{\"dir\":\"send\",\"raw\":" + std::to_string(bytes.size()) + "}");
    } else if (cmd == "expect-close") {
      int ms = 10000;
      words >> ms;
      // closed_ is also set by a bad magic, a frame that is too long or a failed write, and those
      // satisfy this line too.
      if (!Pump(ms, [this] { return closed_; })) return fail("link still open");
    } else if (cmd == "close") {
      // Only leaves the loop; the lines after it do not run, and the shutting down is Run's work.
      break;
    } else if (cmd == "tell") {
      for (const std::string &t : told_) printf("  peer %s\n", t.c_str());
      fflush(stdout);
      told_.clear();
    } else if (cmd == "agreed") {
      int ms = 10000;
      words >> ms;
      if (!Pump(ms, [this] { return agreed_; })) {
        // The versions the peer tried show whether it never asked at all or asked for others than
        // the accepted one.
        std::string asked;
        for (const std::string &v : asked_) asked += (asked.empty() ? "" : ", ") + v;
        return fail("no interface agreed (tessel asked for: " +
                    (asked.empty() ? std::string("none") : asked) + ")");
      }
    } else if (cmd == "reply-delay") {
      int ms = 0;
      words >> ms;
      SetReplyDelay(ms);
    } else if (cmd == "replies") {
      std::string name, onOff;
      words >> name >> onOff;
      if (ipcwire::FindRowByName(name) == nullptr) return fail("unknown message " + name);
      DropReplies(name, onOff == "off");
    } else if (TheRegistry().scenario.count(cmd) != 0) {
      // The stream stands just after the command, so the model reads the rest of the line itself.
      // It returns "" or the reason of the failure.
      std::string why = TheRegistry().scenario[cmd].run(*this, words);
      if (!why.empty()) return fail(why);
    } else {
      return fail("unknown command " + cmd);
    }
  }
  if (opt_.serveAfterScenario) Pump(24 * 3600 * 1000, [] { return false; });
  return 0;
}

// Does nothing on a plain link. After a failure Run frees ctx_, while ssl_ is already null again
// or was never made.
bool Sim::Handshake() {
  if (opt_.tlsCert.empty()) return true;
  SSL_CTX *ctx = ctx_ = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // The certificate goes first: loading the key then also checks that it belongs to that
  // certificate.
  if (SSL_CTX_use_certificate_file(ctx, opt_.tlsCert.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, opt_.tlsKey.c_str(), SSL_FILETYPE_PEM) != 1) {
    fprintf(stderr, "ork-sim: cannot load the certificate\n");
    return false;
  }
  ssl_ = SSL_new(ctx);
  SSL_set_fd(ssl_, opt_.fd);
  if (SSL_accept(ssl_) != 1) {
    Note("{\"dir\":\"link\",\"event\":\"tls handshake failed\"}");
    SSL_free(ssl_);
    ssl_ = nullptr;
    return false;
  }
  Note("{\"dir\":\"link\",\"event\":\"tls\"}");
  // What the handshake settled, for the tour, as this side saw it: whether
  // the other side verified the certificate is not visible from here.
  X509 *cert = SSL_get_certificate(ssl_);
  char subject[256] = "", issuer[256] = "";
  // This is the side's own certificate, not the peer's. The pointer belongs to ssl_ and is not
  // freed here.
  if (cert != nullptr) {
    X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
    X509_NAME_oneline(X509_get_issuer_name(cert), issuer, sizeof issuer);
  }
  Tell(std::string("accepted TLS (") + SSL_get_version(ssl_) + ", " +
       SSL_CIPHER_get_name(SSL_get_current_cipher(ssl_)) + ") with its certificate " + subject +
       " issued by " + issuer + "; the handshake completed");
  return true;
}

// One session from start to end. The transcript opens first because later steps write to it, and
// the answers and the configuration are loaded before the first byte can arrive. The descriptor is
// closed on each way out; a failed start gives 3, otherwise the scenario's status counts.
int Sim::Run() {
  if (!opt_.transcript.empty() && (transcript_ = fopen(opt_.transcript.c_str(), "w")) == nullptr) {
    fprintf(stderr, "ork-sim: cannot write the transcript %s: %s\n", opt_.transcript.c_str(),
            strerror(errno));
    close(opt_.fd);
    return 3;
  }
  // Has to be set before anything is sent or handled, as ToWire and FromWire read through it.
  version_ = &kVersions[0];
  LoadAnswers();
  LoadConfig();
  if (!Handshake()) {
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    if (transcript_ != nullptr) fclose(transcript_);
    close(opt_.fd);
    return 3;
  }
  // Numbered by the first version row, since nothing is agreed yet, with the values 0 to N - 1.
  // SendMsg leaves no transcript lines, and nothing is read until the last one is written.
  for (int i = 0; i < opt_.flood; i++) {
    SendMsg(283, ipcwire::Encode(">d", {Value::Int(i)}), 4);
  }
  int status = RunScenario();
  // The TLS closing message has to go out before the sending half of the socket is shut. After
  // that the peer sees the end of the stream, but can still be read.
  if (ssl_ != nullptr) SSL_shutdown(ssl_);
  shutdown(opt_.fd, SHUT_WR);
  // Whatever the peer still says before it closes goes into the transcript.
  Pump(5000, [this] { return closed_; });
  // SSL_set_fd does not hand over the descriptor, so it is closed here and SSL_free does not close
  // it a second time.
  close(opt_.fd);
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  if (transcript_ != nullptr) fclose(transcript_);
  return status;
}


namespace {

struct CoreOption {
  const char *flag;
  const char *value;  // "" for a plain flag
  const char *help;
};

// Only the help reads this table; main compares the options itself. An option or a default that
// changes there has to be changed here too.
const CoreOption kCoreOptions[] = {
    {"--fd", "N", "the link: an inherited, open descriptor"},
    {"--spawn", "-- PROGRAM ARGS...",
     "run PROGRAM on the far end of a new socketpair ({fd} in ARGS becomes its end)"},
    {"--scenario", "FILE", "the scenario (default: none; serve until the link closes)"},
    {"--after-scenario", "close|serve",
     "once the scenario ran through: close the link (default) or serve until the other side "
     "closes it"},
    {"--transcript", "FILE", "every message as a JSON line (default: none)"},
    {"--print-received", "",
     "print each message received on standard output as it comes, except the configuration "
     "reads (Config*), which only the transcript holds, and what the models note (states "
     "reported, changes applied) as it happens"},
    {"--config", "FILE", "name = \"value\" lines answering the configuration calls (default: none)"},
    {"--appstate", "I=V",
     "application-state variable I holds V (repeatable; variable 0 is the run state: 1870 "
     "poweredOff, 1872 poweredOn; default: every variable 0)"},
    {"--initial", "MAJOR.MINOR", "the answer to the initial message (default 2.1)"},
    {"--accept", "MAJOR.MINOR|none",
     "the one interface version agreed: 11.4 (default), 10.34, 9.11, 8.10, 6.20, 4.2, 2.0, a "
     "version newer than 11.4 (no user interface asks for it), or none"},
    {"--host", "", "be the host server \"brannockd\" (interface \"tarvelink-temp\")"},
    {"--model", "vm", "answer as the virtual machine a user interface connects to"},
    {"--tls-cert", "FILE", "the accepting side of TLS with this certificate (with --tls-key)"},
    {"--tls-key", "FILE", "the certificate's key"},
    {"--reply-delay", "MS", "every reply that much later (default 0)"},
    {"--no-replies", "", "send no replies"},
    {"--byte-writes", "", "write one byte at a time"},
    {"--flood", "N", "send N one-way messages before the scenario (default 0)"},
    {"--wrong-role", "",
     "once agreed, send a message this side's role may not send (MKSServer_RequestInitial as "
     "\"ORK\", Gui_AppStateChangeStateCallback 0 9 as \"brannockd\")"},
    {"--messages", "",
     "list the messages this side may send, \"ORK\" (with --host, \"brannockd\"), each with its "
     "VALUES in order and its reply's, and exit"},
    {"--help", "", "this text"},
};

void PrintOption(FILE *out, const std::string &flag, const std::string &value,
                 const std::string &help) {
  std::string head = "  " + flag + (value.empty() ? "" : " " + value);
  fprintf(out, "%s\n", head.c_str());
  // The help wrapped at 76 columns, indented.
  std::string line = "      ";
  std::istringstream words(help);
  for (std::string w; words >> w;) {
    // The 6 is the indent, so size() > 6 means that the line already has a word. A word too long
    // for the width gets a line to itself instead of leaving an empty one. With 70 columns used a
    // word of 5 still fits (70 + 5 + 1 = 76), one of 6 does not.
    if (line.size() + w.size() + 1 > 76 && line.size() > 6) {
      fprintf(out, "%s\n", line.c_str());
      line = "      ";
    }
    line += (line.size() > 6 ? " " : "") + w;
  }
  fprintf(out, "%s\n", line.c_str());
}

void PrintHelp(FILE *out) {
  fprintf(out,
          "usage: ork-sim [options] --fd N\n"
          "       ork-sim [options] --spawn -- PROGRAM ARGS...\n"
          "Plays the legacy virtual-machine process \"ORK\" (or, with --host, the host\n"
          "server \"brannockd\") on one IPC link, written from the wire format.\n"
          "Options:\n");
  for (const CoreOption &o : kCoreOptions) PrintOption(out, o.flag, o.value, o.help);
  fprintf(out, "Options of the models (vm: with --model vm; host: with --host):\n");
  for (const Registry::Option &o : TheRegistry().options) PrintOption(out, o.flag, o.value, o.help);
  fprintf(out,
          "Scenario lines (# starts a comment):\n"
          "  send NAME VALUES [pri=N] | call NAME VALUES | reply NAME [MS]\n"
          "  expect NAME [MS [TEXT]] | show NAME [MS [TEXT]] | say TEXT | delay MS\n"
          "  raw HEX | expect-close [MS] | close | reply-delay MS | replies NAME on|off\n"
          "  tell (print what the models noted since the last tell) | agreed [MS] (wait\n"
          "  until an interface is agreed)\n"
          "  and the models':\n");
  // Read from the registry, so a model's scenario lines appear without a change here.
  for (const auto &line : TheRegistry().scenario) fprintf(out, "  %s\n", line.second.usage.c_str());
  fprintf(out,
          "  VALUES by the message's signature (ork-sim --messages lists them): 12, -3,\n"
          "  0x1f, 0.5, \"text\" (a string always in double quotes), null, b:0a0b,\n"
          "  [1,2], [\"a b\",null]. MS defaults to 10000. Every word of the scenario is\n"
          "  checked before anything runs.\n"
          "Exit status: 0 when the scenario ran through (and a spawned child exited 0),\n"
          "2 when an expectation failed, 3 on a link or usage error, else the child's.\n");
}

// A signature part's values as a scenario line writes them, in order.
std::string ValueForms(const std::string &part) {
  // For example *s>d>l gives ["TEXT",...] INT64: the array takes its count along, and an item of
  // type v gives nothing.
  std::string out;
  for (size_t i = 0; i + 1 < part.size(); i += 2) {
    char d = part[i], t = part[i + 1];
    if (t == 'v') continue;
    // An array's count is the item after it, written by the codec.
    bool array = d == '*' || d == '&' || d == '$';
    if (array) i += 2;
    std::string form = t == 'd'   ? "INT32"
                       : t == 'l' ? "INT64"
                       : t == 'f' ? "REAL"
                       : t == 'a' ? "BOOL"
                       : t == 'b' ? "b:HEX"
                                  : "\"TEXT\"";
    if (array) form = "[" + form + ",...]";
    out += (out.empty() ? "" : " ") + form;
  }
  return out;
}

// The messages whose role set lets this side send them, read from the
// message table that send and call encode by, so that the list is what
// they take.
void PrintMessages(FILE *out, bool host) {
  // A message is listed when its role set has this bit, or is -1, which has all bits set.
  const int32_t role = host ? 0x800000 : 0x10000;
  fprintf(out,
          "Messages \"%s\" may send, each as \"send NAME VALUES\" or \"call NAME VALUES\"\n"
          "writes it (INT32, INT64: whole numbers; REAL; BOOL: true, false, 1 or 0;\n"
          "\"TEXT\": a string in double quotes, or null; b:HEX: bytes; [X,...]: an\n"
          "array of X); after \"->\" the values of its reply, for a call:\n",
          host ? "brannockd" : "ORK");
  for (const IPCMessageRowData &row : kIPCMessageRows) {
    if (row.roleSet != -1 && (row.roleSet & role) == 0) continue;
    ipcwire::Parts parts = ipcwire::Split(row.signature);
    std::string line = std::string("  ") + row.name;
    std::string args = ValueForms(parts.args);
    if (!args.empty()) line += " " + args;
    if (parts.hasReply) {
      // A reply without values is still shown, to tell it from a one-way message, which has no
      // arrow.
      std::string reply = ValueForms(parts.reply);
      line += " -> " + (reply.empty() ? std::string("(no values)") : reply);
    }
    fprintf(out, "%s\n", line.c_str());
  }
}

// The core's scenario lines: usage and the kinds of their words, one letter
// a word: N a message's name, M milliseconds, D a reply delay, O on or
// off, W any word; lower case when it may be left out (at the end only).
// send and call (a message and its values), raw and say are read by
// CheckScenarioLine itself.
struct CoreLine {
  const char *name;
  const char *usage;
  const char *kinds;
};
// Empty kinds mean "no words allowed" for close and tell, but for send, call, raw and say they are
// not used. RunScenario picks its branch by its own comparisons, so a new line needs an entry here
// and a branch there.
const CoreLine kCoreLines[] = {
    {"send", "send NAME VALUES [pri=N]", ""}, {"call", "call NAME VALUES [pri=N]", ""},
    {"reply", "reply NAME [MS]", "Nm"},        {"say", "say TEXT", ""},
    {"expect", "expect NAME [MS [TEXT]]", "Nmw"}, {"show", "show NAME [MS [TEXT]]", "Nmw"},
    {"delay", "delay MS", "M"},                {"raw", "raw HEX...", ""},
    {"expect-close", "expect-close [MS]", "m"}, {"close", "close", ""},
    {"reply-delay", "reply-delay MS", "D"},    {"replies", "replies NAME on|off", "NO"},
    {"tell", "tell", ""},                      {"agreed", "agreed [MS]", "m"},
};

// Capital letters count as required: "Nmw" needs one word and takes up to three, and a fourth is
// refused with *word at 3. If words are missing, *word is args.size(), which ScenarioChecked takes
// as "no word to show".
std::string CheckKinds(const char *kindsText, const std::vector<std::string> &args, size_t *word) {
  std::string kinds = kindsText;
  size_t required = 0;
  for (char k : kinds) required += isupper(static_cast<unsigned char>(k)) ? 1 : 0;
  if (args.size() < required) return *word = args.size(), "missing words";
  for (size_t i = 0; i < args.size(); ++i) {
    *word = i;
    if (i >= kinds.size()) return "one word too many";
    const std::string &a = args[i];
    long v = 0;
    switch (toupper(static_cast<unsigned char>(kinds[i]))) {
      case 'N':
        if (ipcwire::FindRowByName(a) == nullptr) return "no such message";
        break;
      case 'M':
        if (!ScenarioMs(a)) return kWantMs;
        break;
      case 'D':
        if (!ToolArgs_Int(a, 0, 600000, &v)) return "wanted milliseconds, 0 to 600000";
        break;
      case 'O':
        if (a != "on" && a != "off") return "wanted on or off";
        break;
      default:
        break;
    }
  }
  return "";
}

// One line's words: "" when they are what the line takes, else what is
// wrong, with *word the index of the word to blame after the line's name
// (args.size() when one is missing) and *usage the line's usage. sent
// holds the messages the lines before it send or call.
std::string CheckScenarioLine(const std::string &cmd, const std::vector<std::string> &args,
                              const std::set<std::string> &sent, size_t *word,
                              std::string *usage) {
  const CoreLine *core = nullptr;
  for (const CoreLine &c : kCoreLines) {
    if (cmd == c.name) core = &c;
  }
  if (core == nullptr) {
    // A line the core does not know is left to its model's own check. SIZE_MAX marks a command
    // that nobody knows, which ScenarioChecked words differently.
    auto model = TheRegistry().scenario.find(cmd);
    if (model == TheRegistry().scenario.end()) return *word = SIZE_MAX, "unknown scenario line";
    *usage = model->second.usage;
    return model->second.check(args, word);
  }
  *usage = core->usage;
  if (cmd == "say") return "";
  if (cmd == "reply") {
    // When the kinds are right there is at least a name, so args[0] exists. The name also has to
    // be sent earlier in the file, as the run would otherwise fail for want of a sequence number.
    std::string why = CheckKinds(core->kinds, args, word);
    if (!why.empty() || sent.count(args[0]) != 0) return why;
    *word = 0;
    return "no line before this one sends it";
  }
  if (cmd != "send" && cmd != "call" && cmd != "raw") return CheckKinds(core->kinds, args, word);
  if (cmd == "raw") {
    std::string bytes;
    if (args.empty()) return *word = 0, "missing words";
    // Each word has to be whole bytes by itself: "0a 0b" passes, "0 a0b" does not.
    for (size_t i = 0; i < args.size(); ++i) {
      *word = i;
      if (!HexBytes(args[i], &bytes)) return "wanted bytes, an even number of hexadecimal digits";
    }
    return "";
  }
  // send and call: a message, then its values by its signature, each
  // word read as the run reads it.
  if (args.empty()) return *word = 0, "missing words";
  if (ipcwire::FindRowByName(args[0]) == nullptr) return *word = 0, "no such message";
  std::string why;
  std::vector<Value> values;
  int16_t pri = 0;
  // Counts the values only; the message's name stands before them in args, hence the 1 added on
  // failure.
  size_t valueWord = 0;
  if (ParseValues(ipcwire::FindRowByName(args[0]), std::vector<std::string>(args.begin() + 1, args.end()),
                  &values, &pri, &why, &valueWord)) {
    return "";
  }
  *word = valueWord + 1;
  return why;
}

// Every line of the scenario checked before anything runs, so that a typo
// late in the file does not cost the steps before it; each mistake is told
// with its line and word.
bool ScenarioChecked(const std::string &path, const std::vector<std::string> &lines) {
  // Goes on after a mistake, so that one run reports them all.
  bool good = true;
  std::string shownPath = ToolArgs_Shown(path, kShownLine);
  std::set<std::string> sent;
  for (size_t lineNo = 1; lineNo <= lines.size(); ++lineNo) {
    const std::string &line = lines[lineNo - 1];
    std::istringstream words(line);
    std::string cmd;
    if (!(words >> cmd) || cmd[0] == '#') continue;
    std::vector<std::string> args;
    // Only these two can hold quoted strings with spaces, so they need ValueWords. It returns the
    // command as well, which is dropped to leave args alike for each kind of line.
    if (cmd == "send" || cmd == "call") {
      args = ValueWords(line);
      args.erase(args.begin());
    } else {
      for (std::string w; words >> w;) args.push_back(w);
    }
    size_t word = 0;
    std::string usage;
    std::string why = CheckScenarioLine(cmd, args, sent, &word, &usage);
    // Only a correct line counts as sending, so a "reply" to a faulty send is reported along with
    // it.
    if (why.empty() && (cmd == "send" || cmd == "call")) sent.insert(args[0]);
    if (why.empty()) continue;
    good = false;
    std::string shownLine = ToolArgs_Shown(line, kShownLine);
    if (word == SIZE_MAX) {
      fprintf(stderr, "ork-sim: %s: line %zu: unknown scenario line \"%s\"\n", shownPath.c_str(),
              lineNo, ToolArgs_Shown(cmd).c_str());
    } else if (word >= args.size()) {
      fprintf(stderr, "ork-sim: %s: line %zu: %s (%s): %s\n", shownPath.c_str(), lineNo,
              why.c_str(), usage.c_str(), shownLine.c_str());
    } else {
      // Words are counted from the line's name, word 1.
      fprintf(stderr, "ork-sim: %s: line %zu: word %zu \"%s\": %s (%s): %s\n", shownPath.c_str(),
              lineNo, word + 2, ToolArgs_Shown(args[word]).c_str(), why.c_str(), usage.c_str(),
              shownLine.c_str());
    }
  }
  return good;
}

// Returns the status for a usage error, so a caller can write "return Usage(...)".
int Usage(const std::string &why) {
  fprintf(stderr, "ork-sim: %s (ork-sim --help lists the options)\n", why.c_str());
  return 3;
}

// A file option's file that cannot be read, with the system's reason.
int Unreadable(const std::string &option, const std::string &path) {
  return Usage(option + " " + ToolArgs_Shown(path, kShownLine) + ": cannot read it: " +
               strerror(errno));
}

// The versions ork-sim has number maps for, or one newer than any of them.
bool AcceptableVersion(int major, int minor) {
  // 11.5 and 12.0 pass as newer than 11.4, while 11.3 and 10.35 are neither in the table nor newer
  // and are refused.
  for (const Version &v : kVersions) {
    if (v.major == major && v.minor == minor) return true;
  }
  return major > kVersions[0].major || (major == kVersions[0].major && minor > kVersions[0].minor);
}

}  // namespace

}  // namespace orksim

// Reads all options, then checks how they fit together, then reads and checks the scenario, and
// only then starts the child. A usage mistake therefore ends with 3 before any program runs or a
// byte is sent.
int main(int argc, char **argv) {
  using namespace orksim;
  // Without this, writing to a link that the peer has closed would kill the process; now the write
  // fails and Write sets closed_.
  signal(SIGPIPE, SIG_IGN);
  Options o;
  bool messages = false;
  int i = 1;
  for (; i < argc; i++) {
    std::string a = argv[i];
    // Set by next() when the command line ends. Each branch lets a missing value pass as good, so
    // that the one test after the chain can say "needs a value" instead of "bad value".
    bool missing = false;
    auto next = [&] { return ToolArgs_Next(argc, argv, &i, &missing); };
    auto readable = [&](std::string *to) {
      *to = next();
      return missing || ToolArgs_Readable(*to);
    };
    std::string v;
    bool ok = true;
    if (a == "--help" || a == "-h") {
      PrintHelp(stdout);
      return 0;
    } else if (a == "--fd") {
      v = next();
      ok = missing || ToolArgs_Fd(v, &o.fd);
      if (!ok) return Usage("--fd " + v + ": not an open descriptor");
    } else if (a == "--scenario") {
      if (!readable(&o.scenario)) return Unreadable(a, o.scenario);
    } else if (a == "--transcript") {
      o.transcript = next();
    } else if (a == "--config") {
      if (!readable(&o.config)) return Unreadable(a, o.config);
      // Read now and bounded as a scenario is: a device never ends a line.
      std::string why;
      if (!missing && !ToolArgs_ReadLines(o.config.c_str(), &o.configLines, &why)) {
        return Usage("--config " + ToolArgs_Shown(o.config, kShownLine) + ": " + why);
      }
    } else if (a == "--tls-cert") {
      if (!readable(&o.tlsCert)) return Unreadable(a, o.tlsCert);
    } else if (a == "--tls-key") {
      if (!readable(&o.tlsKey)) return Unreadable(a, o.tlsKey);
    } else if (a == "--host") {
      o.host = true;
    } else if (a == "--messages") {
      messages = true;
    } else if (a == "--no-replies") {
      o.noReplies = true;
    } else if (a == "--byte-writes") {
      o.byteWrites = true;
    } else if (a == "--print-received") {
      o.printReceived = true;
    } else if (a == "--after-scenario") {
      v = next();
      ok = missing || v == "close" || v == "serve";
      o.serveAfterScenario = v == "serve";
    } else if (a == "--reply-delay") {
      v = next();
      ok = missing || ToolArgs_Int(v, 0, 600000, &o.replyDelayMs);
    } else if (a == "--flood") {
      v = next();
      ok = missing || ToolArgs_Int(v, 0, 10000000, &o.flood);
    } else if (a == "--wrong-role") {
      o.wrongRole = true;
    } else if (a == "--model") {
      o.model = next();
    } else if (a == "--appstate") {
      v = next();
      size_t eq = v.find('=');
      int idx = 0, val = 0;
      // "0=1872" sets variable 0 to 1872; giving an index again replaces its value.
      ok = missing || (eq != std::string::npos && ToolArgs_Int(v.substr(0, eq), 0, 1000, &idx) &&
                       ToolArgs_Int(v.substr(eq + 1), INT32_MIN, INT32_MAX, &val));
      if (ok && !missing) o.appstate[idx] = val;
    } else if (a == "--initial") {
      v = next();
      ok = missing || ToolArgs_Version(v, &o.initialMajor, &o.initialMinor);
    } else if (a == "--accept") {
      v = next();
      // Set anew each time, so the last --accept on the command line decides.
      o.acceptNone = v == "none";
      if (!missing && !o.acceptNone) {
        if (!ToolArgs_Version(v, &o.acceptMajor, &o.acceptMinor)) {
          ok = false;
        } else if (!AcceptableVersion(o.acceptMajor, o.acceptMinor)) {
          return Usage("--accept " + v +
                       ": not an interface version ork-sim speaks (11.4, 10.34, 9.11, 8.10, "
                       "6.20, 4.2, 2.0, one newer than 11.4, or none)");
        }
      }
    } else if (a == "--spawn") {
      // Takes the rest of the command line, so the simulator's own options have to come before
      // --spawn. The leading "--" is dropped and later ones are the program's: "-- prog -- x" runs
      // prog with the arguments -- and x.
      for (i++; i < argc; i++) {
        if (std::string(argv[i]) != "--" || !o.spawn.empty()) o.spawn.push_back(argv[i]);
      }
      if (o.spawn.empty()) return Usage("--spawn needs a program");
    } else {
      const Registry::Option *model = nullptr;
      for (const Registry::Option &opt : TheRegistry().options) {
        if (opt.flag == a) model = &opt;
      }
      if (model == nullptr) return Usage("unknown option " + a);
      // A plain flag takes no word from the command line, and its function gets a null pointer for
      // the value. The function runs at once, in the order the options are given.
      v = model->value.empty() ? "" : next();
      ok = missing || model->apply(o, model->value.empty() ? nullptr : v.c_str());
      if (!ok) return Usage("bad value for " + a + ": \"" + v + "\" (wanted " + model->value + ")");
    }
    if (missing) return Usage(a + " needs a value");
    if (!ok) return Usage("bad value for " + a + ": \"" + v + "\"");
  }
  // Done after the loop, so that --host counts even when it follows --messages.
  if (messages) {
    PrintMessages(stdout, o.host);
    return 0;
  }
  if (o.tlsCert.empty() != o.tlsKey.empty()) return Usage("--tls-cert and --tls-key go together");
  if (!o.model.empty() && TheRegistry().models.count(o.model) == 0) {
    return Usage("unknown model " + o.model + " (there is vm)");
  }
  if (o.fd < 0 && o.spawn.empty()) return Usage("needs --fd N or --spawn -- PROGRAM ARGS");
  if (!o.scenario.empty()) {
    std::string why;
    if (!ToolArgs_ReadLines(o.scenario.c_str(), &o.scenarioLines, &why)) {
      return Usage("--scenario " + ToolArgs_Shown(o.scenario, kShownLine) + ": " + why);
    }
    if (!ScenarioChecked(o.scenario, o.scenarioLines)) return 3;
  }
  pid_t child = -1;
  if (!o.spawn.empty()) {
    std::string why;
    // The new descriptor replaces one given with --fd.
    o.fd = PeerSpawn_Start(o.spawn, PeerSpawnFd::kInPlace, &child, &why);
    if (o.fd < 0) {
      fprintf(stderr, "ork-sim: %s\n", why.c_str());
      return 3;
    }
  }
  Sim sim(o);
  int status = sim.Run();
  if (child > 0) {
    int ws = 0;
    // Run has closed the link by now, so a child that waits for its end can finish. The wait
    // itself has no time limit.
    waitpid(child, &ws, 0);
    // A child ended by a signal counts as 128 plus the signal's number, so SIGKILL (9) gives 137.
    int code = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    fprintf(stderr, "ork-sim: child exited with status %d\n", code);
    // The child's status is used only when the scenario went well; a failed expectation stays 2
    // whatever the child returned.
    if (status == 0 && code != 0) status = code;
  }
  return status;
}
