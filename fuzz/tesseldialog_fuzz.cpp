// The dialog path of the bridge driven by a legacy peer and a console, one
// step after another within an input: queued dialogs of any kind, severity,
// text, buttons (null ones included); the waiting questions, posts and
// hints, answered from the nested passes of their wait; the console's
// answers (any text, or an unset) to events made earlier in the input; the
// peer's revokes, over its link, of dialogs that exist (or of numbers no
// dialog has); a revoke followed by a post before the answer watch runs;
// and a call the bridge makes to the peer (the users poll), which the peer
// answers only after it has sent more dialogs and revokes. The peer is a
// real link, played here from its far end.
// Invariants: an event carries the text it was given, a known type and at
// most nine choices; a question or hint answers one of its choices or its
// cancel choice; the peer gets one reply per answer taken, with the
// console's choice or the event's cancel choice, and none for a revoked
// dialog or a later answer; an event's answer, once taken, is the one the
// database keeps; a revoke answers only the oldest unanswered dialog of its
// number, and an answered one not at all; a revoked event outlives a post
// made before the answer watch has heard of the revoke; the call gets its
// reply, and the frames ahead of it run in order once it has; the bridge
// keeps no record of the events it purged; the link stays up.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "ipc_peer_wire.h"
#include "ipc/ipcthread.h"
#include "ipc/orkfer.h"
#include "ipc/transport.h"
#include "runtime/msg.h"
#include "runtime/poll.h"
#include "tessel/db.h"
#include "tessel/dialog.h"
#include "tessel/ipcnames.h"
#include "tessel/peer.h"
#include "tessel/watches.h"
#include "tessel_fuzz_setup.h"

namespace {

using fuzzutil::Check;
using peerwire::GetLE32;
using peerwire::kHeaderSize;
using peerwire::kMagic;
using peerwire::kReplyBit;
using peerwire::PutLE32;
using peerwire::PutString;

constexpr int kDialogRemote = TesselMsgNumber("Gui_DialogRemote");
constexpr int kDialogRevoke = TesselMsgNumber("Gui_DialogRevoke");
constexpr int kDialogReply = TesselMsgNumber("PUI_DialogReply");
constexpr int kWho = TesselMsgNumber("PUI_Who");
constexpr int kReturnInt = TesselMsgNumber("IPCTest_ReturnInt");
// Bounds of one input: steps, events and the frames ahead of a reply.
constexpr int kMaxSteps = 48;
constexpr size_t kMaxEvents = 60;
constexpr int kMaxAhead = 12;
// A flood ahead of the reply, of revokes that name no dialog: more than one
// read callback hands on.
constexpr int kFlood = 300;
// A small share of the incoming queue, which the frames ahead of a reply
// overrun: the call's wait then runs them to make room.
constexpr int kSmallShareFrames = 4;
constexpr int64_t kSmallShareBytes = 1024;

VmdbCtx *gCtx = nullptr;
std::string gAnswer;

// ---- The peer's end of the link, written from the wire format. ----

// Priority 4, above the bridge's own: its calls to the bridge may run.
std::string Frame(uint32_t seq, uint16_t type, const std::string &payload) {
  return peerwire::Frame(seq, type, 4, 0, payload);
}

struct Dialog {
  int32_t kind = 0;
  int32_t severity = 0;
  bool nullText = false;
  std::string text;
  std::vector<std::string> buttons;
  bool firstButtonNull = false;
  int32_t seq = 0;
};

struct Revoke {
  int32_t seq = 0;
  int32_t choice = 0;
};

// One frame the peer sends ahead of its reply to the bridge's call.
struct Ahead {
  bool isDialog = false;
  Dialog dialog;
  Revoke revoke;
};

std::string DialogFrame(uint32_t seq, const Dialog &d) {
  std::string p;
  PutLE32(&p, static_cast<uint32_t>(d.kind));
  PutLE32(&p, static_cast<uint32_t>(d.severity));
  PutString(&p, d.nullText ? nullptr : &d.text);
  // An in-array of strings: the count, a gap of four bytes each, the
  // strings.
  PutLE32(&p, static_cast<uint32_t>(d.buttons.size()));
  p.append(4 * d.buttons.size(), '\0');
  for (size_t i = 0; i < d.buttons.size(); ++i) {
    PutString(&p, i == 0 && d.firstButtonNull ? nullptr : &d.buttons[i]);
  }
  PutLE32(&p, static_cast<uint32_t>(d.seq));
  return Frame(seq, static_cast<uint16_t>(kDialogRemote), p);
}

std::string RevokeFrame(uint32_t seq, const Revoke &r) {
  std::string p;
  PutLE32(&p, static_cast<uint32_t>(r.seq));
  PutLE32(&p, 0);
  PutLE32(&p, static_cast<uint32_t>(r.choice));
  return Frame(seq, static_cast<uint16_t>(kDialogRevoke), p);
}

struct Reply {
  int32_t seq, choice, suppress;
};

// The peer: reads what the bridge writes from the loop's passes (nested
// ones too), records the dialog replies and the answers to its own calls,
// and answers the users poll, after the frames planned ahead of that
// answer.
struct Peer {
  int fd = -1;
  IPCThread *thread = nullptr;
  std::string in;
  std::vector<Reply> replies;
  std::map<uint32_t, int32_t> answers;  // the bridge's answers to the peer's calls, by seq
  std::vector<Ahead> ahead;
  std::string userName;
  int whoCalls = 0;
  uint32_t nextSeq = 1;

  // The bridge reads on this thread: a full socket would never empty here.
  // What one step sends is far below its size.
  void Write(const std::string &bytes) {
    peerwire::WriteWhole(fd, bytes, "the peer's frames fit the link");
  }

  void AnswerWho(uint32_t seq) {
    ++whoCalls;
    // In one write: the socket holds bytes, not writes.
    std::string bytes;
    for (const Ahead &a : ahead) {
      bytes += a.isDialog ? DialogFrame(nextSeq++, a.dialog) : RevokeFrame(nextSeq++, a.revoke);
    }
    std::string p;
    PutLE32(&p, 3);
    const std::string cells[] = {"id", "user", "address", "1", userName, "10.0.0.7"};
    PutLE32(&p, 6);
    for (const std::string &c : cells) PutString(&p, &c);
    Write(bytes + Frame(seq, static_cast<uint16_t>(kWho | kReplyBit), p));
  }

  void Take(uint32_t seq, uint16_t type, const std::string &payload) {
    if ((type & kReplyBit) != 0) {
      if ((type & ~kReplyBit) == kReturnInt && payload.size() == 4) {
        answers[seq] = static_cast<int32_t>(GetLE32(payload, 0));
      }
      return;
    }
    if (type == kDialogReply) {
      Check(payload.size() == 12, "a dialog reply carries three values");
      replies.push_back({static_cast<int32_t>(GetLE32(payload, 0)),
                         static_cast<int32_t>(GetLE32(payload, 4)),
                         static_cast<int32_t>(GetLE32(payload, 8))});
    } else if (type == kWho) {
      AnswerWho(seq);
    }
  }

  void Read() {
    peerwire::ReadWaiting(fd, &in);
    while (in.size() >= kHeaderSize) {
      Check(GetLE32(in, 0) == kMagic, "the bridge's frames start with the magic");
      uint32_t length = GetLE32(in, 4);
      if (in.size() < kHeaderSize + static_cast<size_t>(length)) break;
      uint32_t seq = GetLE32(in, 8);
      uint16_t type = peerwire::GetLE16(in, 12);
      std::string payload = in.substr(kHeaderSize, length);
      in.erase(0, kHeaderSize + static_cast<size_t>(length));
      Take(seq, type, payload);
    }
  }

  static void OnReadable(void *data) { static_cast<Peer *>(data)->Read(); }

  // The peer's frames run in order: once its next call is answered, what it
  // sent before has run, and what the bridge wrote before the answer has
  // been read here.
  void Sync() {
    uint32_t seq = nextSeq++;
    std::string p;
    PutLE32(&p, seq);
    Write(Frame(seq, static_cast<uint16_t>(kReturnInt), p));
    for (int pass = 0; pass < 100000 && answers.count(seq) == 0; ++pass) {
      Check(TesselGetPeer() == thread, "the link stays up");
      Poll_Run(false, nullptr, 0, 10000);
    }
    Check(answers.count(seq) == 1 && answers[seq] == static_cast<int32_t>(seq),
          "the peer's call is answered with its value");
    answers.erase(seq);
  }
};

Peer gPeer;

bool Setup() {
  if (!TesselFuzzBridge(&gCtx)) return false;
  ORKfer();
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return false;
  gPeer.fd = sv[1];
  fcntl(gPeer.fd, F_SETFL, fcntl(gPeer.fd, F_GETFL) | O_NONBLOCK);
  // The peer speaks the newest interface: nothing to negotiate.
  IPCThreadDesc desc;
  IPC_InitThreadDesc(&desc, "ORK", 1, 0x10000, true);
  gPeer.thread = IPC_DeclareThread(&desc, IPC_CreateTransport(IPC_TRANSPORT_FD, sv[0], true));
  if (gPeer.thread == nullptr) return false;
  IPC_SetDisposeCallback(gPeer.thread, TesselPeerGone, nullptr);
  if (IPC_StartThread(gPeer.thread) != 0) return false;
  TesselSetPeer(gPeer.thread);
  return Poll_AddCallback(POLL_CS_MAIN_AND_NESTED, POLL_FLAG_PERIODIC | POLL_FLAG_READ,
                          Peer::OnReadable, &gPeer, POLL_DEVICE, gPeer.fd, nullptr) == 0;
}

// ---- The console and the database. ----

std::string EventPath(uint64_t n, const char *leaf) {
  char buf[96];
  snprintf(buf, sizeof buf, "msg/event/#_ork%" PRIx64 "/%s", n, leaf);
  return buf;
}

bool Exists(const std::string &path) { return Vmdb_TestExists(gCtx, path.c_str()) == VMDB_S_OK; }

// The value at path, "<unset>" when it has none of its own.
std::string Get(const std::string &path) {
  if (!Exists(path)) return "<unset>";
  char *value = nullptr;
  if (Vmdb_GetAlloc(gCtx, nullptr, path.c_str(), &value) < 0) return "<err>";
  std::string out = value != nullptr ? value : "";
  free(value);
  return out;
}

// The console: answers the newest event, from the nested passes of a wait.
// A short timer, not a main-loop callback: a pass's device wait would
// otherwise sleep its full second after each answer.
void AnswerNewest(void *) {
  uint64_t n = TesselNewestEvent();
  if (n == 0 || Vmdb_TestEqual(gCtx, EventPath(n, "input/choice").c_str(), "") != VMDB_S_OK) return;
  Vmdb_Set(gCtx, EventPath(n, "input/choice").c_str(), gAnswer.c_str());
}

void CheckEvent(uint64_t n, const std::string &text) {
  std::string type = Get(EventPath(n, "type"));
  Check(type == "<unset>" || type == "info" || type == "warning" || type == "error" ||
            type == "question" || type == "hint" || type == "hintQuestion",
        "a known event type");
  Check(Get(EventPath(n, "text")) == text, "the event carries its text");
  Check(!Exists(EventPath(n, "choiceType/custom/choice/#9")), "at most nine choices");
}

// A whole decimal int32, nothing before or after it.
bool WholeInt(const std::string &text, int32_t *out) {
  if (text.empty()) return false;
  char *end = nullptr;
  errno = 0;
  long long v = strtoll(text.c_str(), &end, 10);
  if (*end != '\0' || errno != 0 || v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

// Event n's cancel choice (-1 where none is written).
int32_t CancelChoice(uint64_t n) {
  std::string cancel = Get(EventPath(n, "cancelChoice"));
  return cancel == "<unset>" ? -1 : atoi(cancel.c_str());
}

// The choice the peer must get for answer at event n: the answer when it is
// one of the event's choices (by its choice type), else the cancel choice.
int32_t ExpectedChoice(uint64_t n, const std::string &answer) {
  int32_t cancel = CancelChoice(n);
  std::string type = Get(EventPath(n, "choiceType"));
  int32_t c = 0;
  if (!WholeInt(answer, &c) || c < 0) return cancel;
  if (type == "ok") return c == 0 ? c : cancel;
  if (type == "yesNo" || type == "okCancel" || type == "retryCancel" || type == "retryAbort") {
    return c <= 1 ? c : cancel;
  }
  if (type == "custom") {
    char leaf[64];
    snprintf(leaf, sizeof leaf, "choiceType/custom/choice/#%x", static_cast<unsigned>(c));
    return Exists(EventPath(n, leaf)) || c == cancel ? c : cancel;
  }
  return cancel;
}

// ---- The input. ----

class Input {
 public:
  Input(const uint8_t *data, size_t size) : p_(data), end_(data + size) {}
  bool More() const { return p_ < end_; }
  uint8_t Byte() { return p_ < end_ ? *p_++ : 0; }
  int32_t Int() {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v |= static_cast<uint32_t>(Byte()) << (8 * i);
    return static_cast<int32_t>(v);
  }
  // A length byte, then up to that many bytes; NULs end nothing here, and
  // a C string could not carry them: they are left out.
  std::string Text() {
    size_t n = Byte();
    std::string s;
    for (size_t i = 0; i < n && p_ < end_; ++i, ++p_) {
      if (*p_ != 0) s.push_back(static_cast<char>(*p_));
    }
    return s;
  }

 private:
  const uint8_t *p_;
  const uint8_t *end_;
};

// What the input made, in order.
struct Event {
  uint64_t n;
  bool peerDialog;
  int32_t seq;
};

struct Run {
  std::vector<Event> events;
  int32_t nextSeq = 1;
  size_t madeHere = 0;
  size_t repliesSeen = 0;

  // The next dialog of the peer, from the input.
  Dialog NextDialog(Input &in) {
    Dialog d;
    d.kind = static_cast<int8_t>(in.Byte());
    d.severity = static_cast<int8_t>(in.Byte());
    uint8_t flags = in.Byte();
    d.nullText = (flags & 1) != 0;
    d.firstButtonNull = (flags & 2) != 0;
    d.text = in.Text();
    size_t buttons = in.Byte() % 12;
    for (size_t i = 0; i < buttons; ++i) d.buttons.push_back(in.Text());
    d.seq = nextSeq++;
    return d;
  }

  // A revoke of a dialog the input made (or, now and then, of a number no
  // dialog of the peer has: the waiting callbacks' 0, or one never issued).
  Revoke NextRevoke(Input &in) {
    Revoke r;
    uint8_t pick = in.Byte();
    r.choice = in.Int();
    if (pick >= 0xf0 || events.empty()) {
      r.seq = pick & 1 ? 0 : 0x7fff0000 + pick;
    } else {
      r.seq = events[pick % events.size()].seq;
    }
    return r;
  }

  void Made(bool peerDialog, int32_t seq, uint64_t n = TesselNewestEvent()) {
    events.push_back({n, peerDialog, seq});
    ++madeHere;
    // The records of purged events are gone: what is left of earlier
    // inputs (all their events unset) stays within the purge's window.
    Check(TesselDialogRecordsForTest() <= TESSEL_EVENTS_KEPT + madeHere,
          "the bridge keeps no record of a purged event");
  }

  // Replies since the last look.
  std::vector<Reply> NewReplies() {
    std::vector<Reply> out(gPeer.replies.begin() + static_cast<long>(repliesSeen),
                           gPeer.replies.end());
    repliesSeen = gPeer.replies.size();
    return out;
  }

  struct Seen {
    bool exists;
    std::string revoked, choice, suppress;
  };
  std::vector<Seen> Snapshot() const {
    std::vector<Seen> out;
    for (const Event &e : events) {
      out.push_back({Exists(EventPath(e.n, "")), Get(EventPath(e.n, "revoked")),
                     Get(EventPath(e.n, "input/choice")), Get(EventPath(e.n, "input/suppress"))});
    }
    return out;
  }

  // The model of revokes applied in order to before: each answers the
  // oldest existing dialog of the peer with its number, when unanswered.
  // Returns the events revoked.
  std::vector<size_t> Expect(std::vector<Seen> *seen, const std::vector<Revoke> &revokes,
                             const std::vector<bool> &suppress) const {
    std::vector<size_t> revoked;
    for (size_t k = 0; k < revokes.size(); ++k) {
      for (size_t i = 0; i < events.size(); ++i) {
        if (!events[i].peerDialog || events[i].seq != revokes[k].seq || !(*seen)[i].exists) continue;
        if ((*seen)[i].choice == "<unset>") {
          (*seen)[i].revoked = "1";
          (*seen)[i].choice = std::to_string(revokes[k].choice);
          (*seen)[i].suppress = suppress[k] ? "1" : "0";
          revoked.push_back(i);
        }
        break;
      }
    }
    return revoked;
  }

  // Every event that still exists shows what the model says; purged ones
  // (answered, the oldest) may be gone.
  void CheckRevokes(const std::vector<Seen> &expected) const {
    std::vector<Seen> now = Snapshot();
    for (size_t i = 0; i < expected.size(); ++i) {
      if (!now[i].exists) {
        Check(!expected[i].exists || expected[i].choice != "<unset>",
              "only an answered event is purged");
        continue;
      }
      Check(now[i].revoked == expected[i].revoked && now[i].choice == expected[i].choice,
            "a revoke answers only the oldest unanswered dialog of its number");
      if (expected[i].revoked == "1" && expected[i].suppress != "<unset>") {
        Check(now[i].suppress == expected[i].suppress, "a revoke writes its suppress flag");
      }
    }
  }

  void Settle() {
    Vmdb_DeliverUpdates(TesselCtxPipe());
    gPeer.Sync();
  }

  void Queue(Input &in) {
    Dialog d = NextDialog(in);
    std::vector<const char *> peer;
    for (size_t i = 0; i < d.buttons.size(); ++i) {
      peer.push_back(i == 0 && d.firstButtonNull ? nullptr : d.buttons[i].c_str());
    }
    std::vector<const char *> buttons = TesselPeerButtons(peer);
    uint64_t before = TesselNewestEvent();
    Tessel_DialogQueue(d.kind, d.severity, d.nullText ? nullptr : d.text.c_str(), nullptr,
                       buttons.data(), d.seq);
    Check(TesselNewestEvent() == before + 1, "one event per dialog");
    CheckEvent(before + 1, d.nullText ? "" : d.text);
    Made(true, d.seq);
  }

  // A question, post or hint that waits for the console.
  void Wait(Input &in, int path) {
    int32_t kind = static_cast<int8_t>(in.Byte());
    std::string text = in.Text();
    gAnswer = in.Text();
    if (gAnswer.empty()) gAnswer = "0";
    std::vector<std::string> names;
    for (size_t i = 0, count = in.Byte() % 12; i < count; ++i) names.push_back(in.Text());
    std::vector<const char *> peer;
    for (const std::string &s : names) peer.push_back(s.c_str());
    std::vector<const char *> buttons = TesselPeerButtons(peer);
    size_t count = buttons.size() - 1;
    uint64_t before = TesselNewestEvent();
    Poll_AddCallback(PollClassSetOf(1), POLL_FLAG_PERIODIC, AnswerNewest, nullptr, POLL_REALTIME,
                     5000, nullptr);
    int32_t result = 0;
    if (path == 0) {
      Msg_QuestionRemote(buttons.data(), 0, text.c_str(), &result);
    } else if (path == 1) {
      Msg_PostRemote(kind, text.c_str());
    } else {
      bool showAgain = true;
      Msg_HintRemote(text.c_str(), kind, &showAgain, &result);
    }
    Poll_RemoveCallback(PollClassSetOf(1), POLL_FLAG_PERIODIC, AnswerNewest, nullptr,
                        POLL_REALTIME);
    Check(TesselNewestEvent() == before + 1, "one event per dialog");
    uint64_t n = before + 1;
    CheckEvent(n, text);
    int32_t cancel = CancelChoice(n);
    if (path == 0) {
      Check(result == cancel || (result >= 0 && static_cast<size_t>(result) < count),
            "a question answers one of its buttons or its cancel choice");
    }
    if (path == 2) {
      Check(result == cancel || result == 0 || (kind != 0 && result == 1),
            "a hint answers OK, Cancel or its cancel choice");
    }
    Made(false, 0);
    Settle();
    std::vector<Reply> got = NewReplies();
    Check(got.size() == 1 && got[0].seq == 0, "a waiting event's answer goes to the peer once");
    if (path != 1) Check(got[0].choice == result, "the peer gets the answer the caller got");
  }

  // The console answers (or unsets the answer of) an event made earlier.
  void Answer(Input &in) {
    uint8_t pick = in.Byte();
    bool unset = (pick & 0x80) != 0;
    std::string text = in.Text();
    if (events.empty()) return;
    const Event &e = events[pick % events.size()];
    if (!Exists(EventPath(e.n, ""))) return;
    std::string path = EventPath(e.n, "input/choice");
    std::string taken = Get(path);
    bool waits = taken == "<unset>" && e.peerDialog;
    if (unset) {
      Vmdb_Unset(gCtx, path.c_str());
    } else {
      Check(Vmdb_Set(gCtx, path.c_str(), text.c_str()) >= 0, "the console's answer is committed");
    }
    Settle();
    std::vector<Reply> got = NewReplies();
    if (waits && !unset) {
      Check(got.size() == 1, "an answer taken goes to the peer once");
      Check(got[0].seq == e.seq && got[0].suppress == 0, "the reply names the dialog");
      Check(got[0].choice == ExpectedChoice(e.n, text),
            "the peer gets the console's choice or the event's cancel choice");
      Check(Get(path) == text, "the database keeps the answer taken");
    } else {
      Check(got.empty(), "nothing goes to the peer for an answer no dialog waits for");
      Check(Get(path) == taken, "an answer taken stays the one the database keeps");
    }
  }

  // The peer revokes over its link.
  void RevokeOverLink(Input &in) {
    Revoke r = NextRevoke(in);
    std::vector<Seen> expected = Snapshot();
    Expect(&expected, {r}, {false});
    gPeer.Write(RevokeFrame(gPeer.nextSeq++, r));
    gPeer.Sync();
    CheckRevokes(expected);
    Settle();
    CheckRevokes(expected);
    Check(NewReplies().empty(), "a revoked dialog's answer goes back to no one");
  }

  // A revoke, then a post before the answer watch has run.
  void Burst(Input &in) {
    Revoke r = NextRevoke(in);
    bool suppress = (in.Byte() & 1) != 0;
    std::string text = in.Text();
    std::vector<Seen> expected = Snapshot();
    std::vector<size_t> revoked = Expect(&expected, {r}, {suppress});
    Tessel_ReplyDialog(r.seq, r.choice, suppress);
    uint64_t before = TesselNewestEvent();
    Tessel_DialogQueue(TESSEL_DIALOG_POST, 0, text.c_str(), nullptr, nullptr, nextSeq);
    Check(TesselNewestEvent() == before + 1, "one event per dialog");
    for (size_t i : revoked) {
      Check(Exists(EventPath(events[i].n, "")),
            "a revoked event outlives a post made before the answer watch heard of it");
    }
    CheckRevokes(expected);
    Made(true, nextSeq++);
    Settle();
    Check(NewReplies().empty(), "a revoked dialog's answer goes back to no one");
  }

  // The bridge's call; the peer sends dialogs and revokes ahead of its reply,
  // a flood of them too, or more than the queue's share.
  void Call(Input &in) {
    std::vector<Ahead> ahead;
    std::vector<Revoke> revokes;
    uint8_t flags = in.Byte();
    for (int i = 0, count = in.Byte() % (kMaxAhead + 1); i < count; ++i) {
      Ahead a;
      a.isDialog = (in.Byte() & 1) != 0;
      if (a.isDialog) {
        a.dialog = NextDialog(in);
      } else {
        a.revoke = NextRevoke(in);
      }
      ahead.push_back(a);
    }
    gPeer.userName = in.Text();
    gPeer.ahead = ahead;
    // The revokes run before the dialogs made after them, in order: the
    // model needs only what stood before.
    std::vector<Ahead> ordered;
    for (int i = 0; (flags & 2) != 0 && i < kFlood; ++i) {
      Ahead a;
      a.revoke.seq = 0x7ffe0000 + i;
      ordered.push_back(a);
    }
    for (const Ahead &a : ahead) {
      if (!a.isDialog) ordered.push_back(a);
    }
    for (const Ahead &a : ahead) {
      if (a.isDialog) ordered.push_back(a);
    }
    gPeer.ahead = ordered;
    for (const Ahead &a : ordered) {
      if (!a.isDialog) revokes.push_back(a.revoke);
    }
    std::vector<Seen> expected = Snapshot();
    Expect(&expected, revokes, std::vector<bool>(revokes.size(), false));
    uint64_t before = TesselNewestEvent();
    int calls = gPeer.whoCalls;
    if ((flags & 1) != 0) IPC_SetIncomingLimits(kSmallShareFrames, kSmallShareBytes);
    TesselPollConnectedUsers(nullptr);
    IPC_SetIncomingLimits(IPC_DEFAULT_INCOMING_FRAMES, IPC_DEFAULT_INCOMING_BYTES);
    gPeer.ahead.clear();
    Check(gPeer.whoCalls == calls + 1, "the call reaches the peer once");
    Check(Get("ork/connections/#1/username") == gPeer.userName, "the call gets its reply");
    gPeer.Sync();
    size_t dialogs = ordered.size() - revokes.size();
    Check(TesselNewestEvent() == before + dialogs, "the frames ahead of the reply all run");
    CheckRevokes(expected);
    uint64_t n = before;
    for (const Ahead &a : ordered) {
      if (!a.isDialog) continue;
      ++n;
      CheckEvent(n, a.dialog.nullText ? "" : a.dialog.text);
      Check(Get(EventPath(n, "seq")) == std::to_string(a.dialog.seq), "the dialogs run in order");
      Made(true, a.dialog.seq, n);
    }
    Settle();
    Check(NewReplies().empty(), "a revoked dialog's answer goes back to no one");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = Setup();
  Check(ready, "the bridge and its peer are set up");
  Input in(data, size);
  Run run;
  run.repliesSeen = gPeer.replies.size();
  for (int step = 0; step < kMaxSteps && in.More() && run.events.size() < kMaxEvents; ++step) {
    int op = in.Byte() % 8;
    switch (op) {
      case 0:
        run.Queue(in);
        break;
      case 1:
      case 2:
      case 3:
        run.Wait(in, op - 1);
        break;
      case 4:
        run.Answer(in);
        break;
      case 5:
        run.RevokeOverLink(in);
        break;
      case 6:
        run.Burst(in);
        break;
      default:
        run.Call(in);
        break;
    }
    Check(TesselGetPeer() == gPeer.thread, "the link stays up");
  }
  // The events of one input are the console's business no longer; the
  // answer watch hears of their removal before the next input.
  Vmdb_Unset(gCtx, "msg/event");
  Vmdb_DeliverUpdates(TesselCtxPipe());
  gPeer.Sync();
  gPeer.replies.clear();
  return 0;
}
