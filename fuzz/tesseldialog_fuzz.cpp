// The dialog path of the bridge fed what a legacy peer may send: any kind,
// severity, text, buttons (null ones included) and sequence number through
// the queued dialogs and the waiting questions, posts and hints, with any
// console answer. Invariants: an event carries the text it was given, a
// known type and choice type and at most nine choices; a question or hint
// answers one of its choices or its cancel choice; a revocation touches
// only the dialog it names. The bridge runs in process, its database
// published on a socketpair whose other end stays silent.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "fuzz_util.h"
#include "tessel_fuzz_setup.h"
#include "runtime/log.h"
#include "runtime/msg.h"
#include "runtime/poll.h"
#include "tessel/db.h"
#include "tessel/dialog.h"
#include "tessel/peer.h"

namespace {

using fuzzutil::Check;

VmdbCtx *gCtx = nullptr;
std::string gAnswer;

bool Setup() { return TesselFuzzBridge(&gCtx); }

std::string EventPath(uint64_t n, const char *leaf) {
  char buf[96];
  snprintf(buf, sizeof buf, "msg/event/#_ork%" PRIx64 "/%s", n, leaf);
  return buf;
}

std::string Get(const std::string &path) {
  char buf[1024] = "";
  if (Vmdb_Get(gCtx, path.c_str(), buf, sizeof buf) < 0) return "<err>";
  return buf;
}

// The console: answers the newest event, from the nested passes of a wait.
// A short timer, not a main-loop callback: a pass's device wait would
// otherwise sleep its full second after each answer.
void Answer(void *) {
  uint64_t n = TesselNewestEvent();
  if (n == 0 || Vmdb_TestEqual(gCtx, EventPath(n, "input/choice").c_str(), "") != VMDB_S_OK) return;
  Vmdb_Set(gCtx, EventPath(n, "input/choice").c_str(), gAnswer.c_str());
}

void CheckEvent(uint64_t n, const char *text) {
  std::string type = Get(EventPath(n, "type"));
  Check(type == "info" || type == "warning" || type == "error" || type == "question" ||
            type == "hint" || type == "hintQuestion",
        "a known event type");
  Check(Get(EventPath(n, "text")) == text, "the event carries its text");
  Check(Vmdb_TestExists(gCtx, EventPath(n, "choiceType/custom/choice/#9").c_str()) != VMDB_S_OK,
        "at most nine choices");
}

int32_t Int(const uint8_t *p) { return static_cast<int32_t>(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = Setup();
  Check(ready, "the bridge is set up");
  if (size < 8) return 0;
  int path = data[0] % 5;
  int kind = static_cast<int8_t>(data[1]);
  int32_t seq = Int(data + 2);
  bool nullText = (data[6] & 1) != 0;
  // The rest, split at zero bytes: text, buttons..., the console's answer.
  std::vector<std::string> parts(1);
  for (size_t i = 7; i < size; ++i) {
    if (data[i] == 0) parts.emplace_back();
    else parts.back() += static_cast<char>(data[i]);
  }
  std::string text = parts[0];
  gAnswer = parts.size() > 1 && !parts.back().empty() ? parts.back() : "0";
  std::vector<const char *> peerButtons;
  for (size_t i = 1; i + 1 < parts.size(); ++i) {
    peerButtons.push_back((data[6] & 2) != 0 && i == 1 ? nullptr : parts[i].c_str());
  }
  std::vector<const char *> buttons = TesselPeerButtons(peerButtons);
  size_t count = buttons.size() - 1;

  uint64_t before = TesselNewestEvent();
  Poll_AddCallback(PollClassSetOf(1), POLL_FLAG_PERIODIC, Answer, nullptr, POLL_REALTIME, 5000,
                   nullptr);
  int32_t result = 0;
  switch (path) {
    case 0:
      Tessel_DialogQueue(kind, seq, nullText ? nullptr : text.c_str(), nullptr, buttons.data(), seq);
      break;
    case 1:
      Msg_QuestionRemote(buttons.data(), 0, text.c_str(), &result);
      break;
    case 2:
      Msg_PostRemote(kind, text.c_str());
      break;
    case 3: {
      bool showAgain = true;
      Msg_HintRemote(text.c_str(), kind, &showAgain, &result);
      break;
    }
    default: {
      std::string choiceBefore = before > 0 ? Get(EventPath(before, "input/choice")) : "";
      int32_t eventSeq = before > 0 ? atoi(Get(EventPath(before, "seq")).c_str()) : 0;
      Tessel_ReplyDialog(seq, kind, (data[6] & 4) != 0);
      if (before > 0 && !choiceBefore.empty()) {
        Check(Get(EventPath(before, "input/choice")) == choiceBefore, "an answer is never replaced");
      }
      if (before > 0 && eventSeq != seq) {
        Check(Get(EventPath(before, "input/choice")) == choiceBefore, "only the named dialog");
      }
      break;
    }
  }
  Poll_RemoveCallback(PollClassSetOf(1), POLL_FLAG_PERIODIC, Answer, nullptr, POLL_REALTIME);

  uint64_t after = TesselNewestEvent();
  if (path != 4) {
    Check(after == before + 1, "one event per dialog");
    CheckEvent(after, path == 0 && nullText ? "" : text.c_str());
    int32_t cancel = atoi(Get(EventPath(after, "cancelChoice")).c_str());
    if (path == 1) {
      Check(result == cancel || (result >= 0 && static_cast<size_t>(result) < count),
            "a question answers one of its buttons or its cancel choice");
    }
    if (path == 3) {
      Check(result == cancel || result == 0 || (kind != 0 && result == 1),
            "a hint answers OK, Cancel or its cancel choice");
    }
  }
  // The events of one input are the console's business no longer.
  Vmdb_Unset(gCtx, "msg/event");
  Poll_Run(false, nullptr, 0, 0);
  return 0;
}
