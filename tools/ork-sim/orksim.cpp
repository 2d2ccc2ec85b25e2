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
// Options: --scenario FILE, --transcript FILE, --config FILE (name = "value"
// lines answering the configuration calls), --appstate I=V, --initial MAJOR.MINOR
// (answer to the initial message), --accept MAJOR.MINOR|none (interface version
// accepted), --host (be "brannockd"), --tls-cert FILE --tls-key FILE (accepting
// side of TLS), --reply-delay MS, --no-replies, --byte-writes, --flood N,
// --wrong-role (once the interface is agreed, send a message that this side's
// role may not send: MKSServer_RequestInitial as "ORK", or
// Gui_AppStateChangeStateCallback 0 9 as "brannockd"; with --host the host
// server's options are listed in hostmodel.cpp), --model vm (answer as
// the virtual machine a user interface connects to; its options are listed in
// vmpower.cpp).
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
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "ipc/ipcversionmaps.h"
#include "sim.h"

namespace orksim {

namespace {

const Version kVersions[] = {
    {11, 4, nullptr, nullptr, 0},
    {10, 34, kIPCOut_10_34, kIPCIn_10_34, kIPCInCount_10_34},
    {9, 11, kIPCOut_9_11, kIPCIn_9_11, kIPCInCount_9_11},
    {8, 10, kIPCOut_8_10, kIPCIn_8_10, kIPCInCount_8_10},
    {6, 20, kIPCOut_6_20, kIPCIn_6_20, kIPCInCount_6_20},
    {4, 2, kIPCOut_4_2, kIPCIn_4_2, kIPCInCount_4_2},
    {2, 0, kIPCOut_2_0, kIPCIn_2_0, kIPCInCount_2_0},
};

bool ParseVersion(const char *text, int *major, int *minor) {
  return sscanf(text, "%d.%d", major, minor) == 2;
}

}  // namespace

Registry &TheRegistry() {
  static Registry registry;
  return registry;
}

std::string ValuesJson(const std::vector<Value> &values) {
  std::string out = "[";
  for (size_t k = 0; k < values.size(); k++) {
    const Value &v = values[k];
    if (k) out += ",";
    if (v.array) {
      out += "[";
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

void Sim::Note(const std::string &json) {
  if (transcript_ != nullptr) {
    fprintf(transcript_, "%s\n", json.c_str());
    fflush(transcript_);
  }
}

void Sim::LoadConfig() {
  if (opt_.config.empty()) return;
  std::ifstream in(opt_.config);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    std::string name = line.substr(0, eq), value = line.substr(eq + 1);
    auto trim = [](std::string &s) {
      while (!s.empty() && isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
      while (!s.empty() && isspace(static_cast<unsigned char>(s.front()))) s.erase(0, 1);
      if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    };
    trim(name);
    trim(value);
    config_[name] = value;
  }
}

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

int Sim::ToWire(int n) const {
  if (n < 128 || version_->out == nullptr) return n;
  return n < kIPCVersionMapSize ? version_->out[n] : -1;
}

int Sim::FromWire(int w) const {
  if (w < 128 || version_->in == nullptr) return w;
  return w < version_->inCount ? version_->in[w] : -1;
}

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
  if (opt_.noReplies || dropped_.count(n) != 0) {
    Note("{\"dir\":\"reply\",\"msg\":" + JsonString(row->name) + ",\"seq\":" +
         std::to_string(f.header.seq) + ",\"held\":true}");
    return;
  }
  if (opt_.replyDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(opt_.replyDelayMs));
  std::string payload = ipcwire::Encode(ipcwire::Split(row->signature).reply, values);
  SendMsg(n, payload, 0, true, &f);
  Note("{\"dir\":\"reply\",\"msg\":" + JsonString(row->name) + ",\"seq\":" +
       std::to_string(f.header.seq) + ",\"values\":" + ValuesJson(values) + "}");
}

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
      if (t.model.empty() != base || !IsModel(t.model)) continue;
      for (size_t k = 0; k < t.count; k++) {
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

void Sim::Send(const std::string &name, const std::vector<Value> &values) {
  SendValues(ipcwire::FindRowByName(name), values, static_cast<int16_t>(opt_.host ? -1 : 4));
}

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
  if (!Pump(ms, [&] { return replies_.count(seq) != 0; })) return false;
  std::vector<Value> r;
  std::string why;
  bool ok = ipcwire::Decode(ipcwire::Split(row->signature).reply, replies_[seq].payload, &r, &why);
  Note("{\"dir\":\"recv\",\"reply\":" + JsonString(row->name) + ",\"seq\":" +
       std::to_string(seq) + (ok ? ",\"values\":" + ValuesJson(r) : ",\"error\":" + JsonString(why)) +
       "}");
  if (ok && values != nullptr) *values = std::move(r);
  return ok;
}

void Sim::AnswerInitial(const Frame &f, int n) {
  Reply(f, n, {Value::Int(opt_.initialMinor), Value::Int(opt_.initialMajor)});
}

void Sim::AnswerQueryInterface(const Frame &f, int n, const std::vector<Value> &a) {
  bool ok = !opt_.acceptNone && a[1].i == opt_.acceptMajor && a[2].i == opt_.acceptMinor &&
            (!opt_.host || a[0].s == std::string("tarvelink-temp"));
  Reply(f, n, {Value::Int(opt_.acceptMajor), Value::Int(opt_.acceptMinor), Value::Int(0),
               Value::Bool(ok)});
  if (!ok) return;
  for (const Version &v : kVersions) {
    if (v.major == opt_.acceptMajor && v.minor == opt_.acceptMinor) version_ = &v;
  }
  if (opt_.wrongRole) SendWrongRole();
  Agreed();
}

void Sim::Agreed() {
  for (const auto &a : TheRegistry().agreed) {
    if (IsModel(a.first)) a.second(*this);
  }
}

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
  uint32_t seq = SendMsg(row->number, ipcwire::Encode(ipcwire::Split(row->signature).args, values),
                         static_cast<int16_t>(opt_.host ? -1 : 4));
  Note("{\"dir\":\"send\",\"fault\":\"wrong role\",\"msg\":" + JsonString(name) +
       ",\"seq\":" + std::to_string(seq) + ",\"values\":" + ValuesJson(values) + "}");
}

void Sim::Handle(const Frame &f) {
  if (f.header.magic != ipcwire::kMagic) {
    Note("{\"dir\":\"recv\",\"error\":\"bad magic\"}");
    closed_ = true;
    return;
  }
  if (f.IsReply()) {
    replies_[f.header.seq] = f;
    return;
  }
  int n = FromWire(f.Number());
  const IPCMessageRowData *row = n > 0 ? ipcwire::FindRow(n) : nullptr;
  if (row == nullptr) {
    Note("{\"dir\":\"recv\",\"error\":\"unknown number\",\"number\":" + std::to_string(f.Number()) +
         "}");
    return;
  }
  std::vector<Value> values;
  std::string why;
  bool ok = ipcwire::Decode(ipcwire::Split(row->signature).args, f.payload, &values, &why);
  Note("{\"dir\":\"recv\",\"msg\":" + JsonString(row->name) + ",\"number\":" + std::to_string(n) +
       ",\"seq\":" + std::to_string(f.header.seq) + ",\"pri\":" + std::to_string(f.header.pri) +
       (ok ? ",\"values\":" + ValuesJson(values) : ",\"error\":" + JsonString(why)) + "}");
  Frame local = f;
  local.header.type = static_cast<uint16_t>(n);
  received_.push_back(local);
  if (ok) Answer(f, n, row);
}

bool Sim::ReadSome(int timeoutMs) {
  if (closed_) return false;
  bool pending = ssl_ != nullptr && SSL_pending(ssl_) > 0;
  if (!pending) {
    struct pollfd p = {opt_.fd, POLLIN, 0};
    int r = poll(&p, 1, timeoutMs);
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
  Frame f;
  ipcwire::FrameReader::Result r;
  while ((r = reader_.Next(&f)) == ipcwire::FrameReader::kFrame) Handle(f);
  if (r == ipcwire::FrameReader::kTooLong) {
    Note("{\"dir\":\"recv\",\"error\":\"frame too long\"}");
    closed_ = true;
  }
  return !closed_;
}

bool Sim::Pump(int timeoutMs, const std::function<bool()> &done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (closed_ || std::chrono::steady_clock::now() > deadline) return done();
    ReadSome(50);
  }
  return true;
}

// Values in scenario text: 12, -3, 0.5, "text", null, b:0a0b, [1,2], ["a",null].
bool ParseOne(char type, bool array, std::istringstream &in, Value *v) {
  v->type = type;
  v->array = array;
  std::string tok;
  in >> std::ws;
  if (in.peek() == '"' && !array) {
    in.get();
    std::string s;
    char c;
    while (in.get(c) && c != '"') {
      if (c == '\\' && in.get(c)) s += c == 'n' ? '\n' : c;
      else s += c;
    }
    v->s = s;
    return true;
  }
  if (!(in >> tok)) return false;
  if (array) {
    if (tok.front() != '[' || tok.back() != ']') return false;
    std::string body = tok.substr(1, tok.size() - 2);
    std::stringstream items(body);
    std::string item;
    while (std::getline(items, item, ',')) {
      if (item.empty()) continue;
      if (type == 'f') v->doubles.push_back(atof(item.c_str()));
      else if (type == 'a') v->bools.push_back(item == "true" || item == "1");
      else if (type == 's') {
        if (item == "null") v->strs.emplace_back(std::nullopt);
        else v->strs.emplace_back(item.size() >= 2 && item.front() == '"' ? item.substr(1, item.size() - 2) : item);
      } else v->ints.push_back(strtoll(item.c_str(), nullptr, 0));
    }
    return true;
  }
  switch (type) {
    case 's':
      if (tok != "null") v->s = tok;
      return true;
    case 'f':
      v->f = atof(tok.c_str());
      return true;
    case 'a':
      v->i = tok == "true" || tok == "1";
      return true;
    case 'b':
      if (tok.rfind("b:", 0) != 0) return false;
      for (size_t k = 2; k + 1 < tok.size(); k += 2) {
        v->blob.push_back(static_cast<char>(std::stoi(tok.substr(k, 2), nullptr, 16)));
      }
      return true;
    default:
      v->i = strtoll(tok.c_str(), nullptr, 0);
      return true;
  }
}

bool ParseValues(const IPCMessageRowData *row, std::istringstream &in,
                      std::vector<Value> *out, int16_t *pri) {
  std::string args = ipcwire::Split(row->signature).args;
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    char d = args[i], t = args[i + 1];
    if (t == 'v') continue;
    bool array = d == '*';
    if (array) i += 2;
    Value v;
    if (!ParseOne(t, array, in, &v)) return false;
    out->push_back(v);
  }
  std::string tok;
  while (in >> tok) {
    if (tok.rfind("pri=", 0) == 0) *pri = static_cast<int16_t>(atoi(tok.c_str() + 4));
  }
  return true;
}

int Sim::RunScenario() {
  if (opt_.scenario.empty()) {
    // Without a scenario: serve until the peer closes.
    Pump(24 * 3600 * 1000, [] { return false; });
    return 0;
  }
  std::ifstream in(opt_.scenario);
  std::string line;
  int lineNo = 0;
  while (std::getline(in, line)) {
    lineNo++;
    std::istringstream words(line);
    std::string cmd;
    if (!(words >> cmd) || cmd[0] == '#') continue;
    auto fail = [&](const std::string &what) {
      Note("{\"dir\":\"scenario\",\"line\":" + std::to_string(lineNo) + ",\"failed\":" +
           JsonString(what) + "}");
      fprintf(stderr, "ork-sim: line %d: %s\n", lineNo, what.c_str());
      return 2;
    };
    if (cmd == "send" || cmd == "call") {
      std::string name;
      words >> name;
      const IPCMessageRowData *row = ipcwire::FindRowByName(name);
      if (row == nullptr) return fail("unknown message " + name);
      std::vector<Value> values;
      int16_t pri = static_cast<int16_t>(opt_.host ? -1 : 4);
      if (!ParseValues(row, words, &values, &pri)) return fail("bad values for " + name);
      uint32_t seq = SendValues(row, values, pri);
      lastSent_[name] = seq;
      if (cmd == "call" && !AwaitReply(row, seq, 10000)) return fail("no reply to " + name);
    } else if (cmd == "reply") {
      std::string name;
      int ms = 10000;
      words >> name >> ms;
      const IPCMessageRowData *row = ipcwire::FindRowByName(name);
      if (row == nullptr || lastSent_.count(name) == 0) return fail("nothing sent as " + name);
      std::vector<Value> r;
      if (!AwaitReply(row, lastSent_[name], ms, &r)) return fail("no reply to " + name);
      printf("  peer got the reply to %s %s\n", name.c_str(), ValuesJson(r).c_str());
      fflush(stdout);
    } else if (cmd == "say") {
      std::string text;
      std::getline(words >> std::ws, text);
      printf("%s\n", text.c_str());
      fflush(stdout);
    } else if (cmd == "expect" || cmd == "show") {
      std::string name, match;
      int ms = 10000;
      words >> name >> ms >> match;
      const IPCMessageRowData *row = ipcwire::FindRowByName(name);
      if (row == nullptr) return fail("unknown message " + name);
      auto matches = [&](const Frame &f) {
        if (match.empty()) return true;
        std::vector<Value> values;
        ipcwire::Decode(ipcwire::Split(row->signature).args, f.payload, &values);
        return ValuesJson(values).find(match) != std::string::npos;
      };
      Frame got;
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
      Pump(ms, [] { return false; });
    } else if (cmd == "raw") {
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
      if (!Pump(ms, [this] { return closed_; })) return fail("link still open");
    } else if (cmd == "close") {
      break;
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
      std::string why = TheRegistry().scenario[cmd](*this, words);
      if (!why.empty()) return fail(why);
    } else {
      return fail("unknown command " + cmd);
    }
  }
  return 0;
}

bool Sim::Handshake() {
  if (opt_.tlsCert.empty()) return true;
  SSL_CTX *ctx = ctx_ = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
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
  return true;
}

int Sim::Run() {
  if (!opt_.transcript.empty()) transcript_ = fopen(opt_.transcript.c_str(), "w");
  version_ = &kVersions[0];
  LoadAnswers();
  LoadConfig();
  if (!Handshake()) {
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    if (transcript_ != nullptr) fclose(transcript_);
    close(opt_.fd);
    return 3;
  }
  for (int i = 0; i < opt_.flood; i++) {
    SendMsg(283, ipcwire::Encode(">d", {Value::Int(i)}), 4);
  }
  int status = RunScenario();
  if (ssl_ != nullptr) SSL_shutdown(ssl_);
  shutdown(opt_.fd, SHUT_WR);
  // Whatever the peer still says before it closes goes into the transcript.
  Pump(5000, [this] { return closed_; });
  close(opt_.fd);
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  if (transcript_ != nullptr) fclose(transcript_);
  return status;
}

}  // namespace orksim

int main(int argc, char **argv) {
  using namespace orksim;
  signal(SIGPIPE, SIG_IGN);
  Options o;
  int i = 1;
  for (; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&]() -> const char * {
      if (i + 1 >= argc) {
        fprintf(stderr, "ork-sim: %s needs a value\n", a.c_str());
        exit(3);
      }
      return argv[++i];
    };
    if (a == "--fd") o.fd = atoi(next());
    else if (a == "--scenario") o.scenario = next();
    else if (a == "--transcript") o.transcript = next();
    else if (a == "--config") o.config = next();
    else if (a == "--tls-cert") o.tlsCert = next();
    else if (a == "--tls-key") o.tlsKey = next();
    else if (a == "--host") o.host = true;
    else if (a == "--no-replies") o.noReplies = true;
    else if (a == "--byte-writes") o.byteWrites = true;
    else if (a == "--reply-delay") o.replyDelayMs = atoi(next());
    else if (a == "--flood") o.flood = atoi(next());
    else if (a == "--wrong-role") o.wrongRole = true;
    else if (a == "--model") o.model = next();
    else if (a == "--appstate") {
      int idx, val;
      if (sscanf(next(), "%d=%d", &idx, &val) == 2) o.appstate[idx] = val;
    } else if (a == "--initial") {
      ParseVersion(next(), &o.initialMajor, &o.initialMinor);
    } else if (a == "--accept") {
      const char *v = next();
      o.acceptNone = strcmp(v, "none") == 0;
      if (!o.acceptNone) ParseVersion(v, &o.acceptMajor, &o.acceptMinor);
    } else if (a == "--spawn") {
      for (i++; i < argc; i++) {
        if (std::string(argv[i]) != "--") o.spawn.push_back(argv[i]);
      }
    } else {
      const Registry::Option *model = nullptr;
      for (const Registry::Option &opt : TheRegistry().options) {
        if (opt.flag == a) model = &opt;
      }
      if (model == nullptr) {
        fprintf(stderr, "ork-sim: unknown option %s\n", a.c_str());
        return 3;
      }
      if (!model->apply(o, model->takesValue ? next() : nullptr)) {
        fprintf(stderr, "ork-sim: bad value for %s\n", a.c_str());
        return 3;
      }
    }
  }
  pid_t child = -1;
  if (!o.spawn.empty()) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 3;
    child = fork();
    if (child == 0) {
      close(sv[0]);
      std::vector<std::string> args;
      for (const std::string &s : o.spawn) {
        std::string x = s;
        size_t at = x.find("{fd}");
        if (at != std::string::npos) x.replace(at, 4, std::to_string(sv[1]));
        args.push_back(x);
      }
      std::vector<char *> cargs;
      for (std::string &s : args) cargs.push_back(s.data());
      cargs.push_back(nullptr);
      execv(cargs[0], cargs.data());
      fprintf(stderr, "ork-sim: cannot run %s: %s\n", cargs[0], strerror(errno));
      _exit(127);
    }
    close(sv[1]);
    o.fd = sv[0];
  }
  if (!o.model.empty() && TheRegistry().models.count(o.model) == 0) {
    fprintf(stderr, "ork-sim: unknown model %s\n", o.model.c_str());
    return 3;
  }
  if (o.fd < 0) {
    fprintf(stderr, "usage: ork-sim [options] --fd N | --spawn -- PROGRAM ARGS\n");
    return 3;
  }
  Sim sim(o);
  int status = sim.Run();
  if (child > 0) {
    int ws = 0;
    waitpid(child, &ws, 0);
    int code = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    fprintf(stderr, "ork-sim: child exited with status %d\n", code);
    if (status == 0 && code != 0) status = code;
  }
  return status;
}
