// Dialogs through the whole program: the legacy peer's questions, posts,
// hints, progress reports and queued dialogs become message events the
// console answers, and the answers come back to the peer. Every answer a
// console can write is checked against the event's choices.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "tessel_session.h"

namespace {

// The session begins and ends with a question of the peer (events
// #_ork1 and the last): the first is answered once the console reads the
// element, so the peer acts only then; the console sees the last after
// everything the peer caused before, makes its final checks (consoleAfter)
// and answers it, and the peer closes its link.
TesselResult Session(const std::string &peer, const std::string &console,
                     const std::string &consoleAfter = "") {
  TempDir dir;
  TesselSession s;
  s.peerScenario = "expect ACL_AccessCheckORK\ncall Msg_QuestionRemote [\"OK\"] \"startoftest\"\n" +
                   peer + "call Msg_QuestionRemote [\"OK\"] \"endoftest\"\nclose\n";
  s.consoleScript = ConsoleHead() + "answer table\nanswer-row startoftest 0\nanswer-row endoftest -\n" + console +
                    "expect-event endoftest 20000\n" + consoleAfter +
                    "set $event/input/choice/ 0\ncommit\nexpect-closed 20000\n";
  return RunTesselSession(dir, s);
}

// The values of the peer's replies to name, in order.
std::vector<std::string> Replies(const TesselResult &r, const std::string &name) {
  std::vector<std::string> out;
  std::istringstream lines(r.transcript);
  for (std::string l; std::getline(lines, l);) {
    if (!Has(l, "\"reply\":\"" + name + "\"")) continue;
    size_t at = l.find("\"values\":");
    if (at != std::string::npos) out.push_back(l.substr(at + 9, l.size() - at - 10));
  }
  return out;
}

bool Ended(const TesselResult &r) { return r.tessel == 0 && r.peer == 0 && r.console == 0; }

TEST(Dialogs, AQuestionOfThePeerIsAnsweredInTheConsole) {
  TesselResult r = Session("call Msg_QuestionRemote [\"Yes\",\"No\"] \"Really?\"\n"
                           "expect PUI_DialogReply 10000 [0,1,0]\n",
                       "answer auto 1\nexpect-event Really\n"
                       "show $event/type/\nshow $event/choiceType/\nshow $event/defaultChoice/\n"
                       "show $event/cancelChoice/\nshow $event/prompt/\nexpect $event/seq/ 0\n"
                       "expect-unset $event/id/\n");
  ASSERT_TRUE(Ended(r)) << r.Explain();
  for (const char *seen : {"type/ = \"question\"", "choiceType/ = \"yesNo\"",
                           "defaultChoice/ = \"0\"", "cancelChoice/ = \"1\"", "prompt/ = \"1\""}) {
    EXPECT_TRUE(Has(r.consoleOut, seen)) << seen << r.Explain();
  }
  EXPECT_EQ(Replies(r, "Msg_QuestionRemote"), (std::vector<std::string>{"[0]", "[1]", "[0]"}))
      << r.Explain();
  // The peer waited for PUI_DialogReply [0,1,0] too.
}

TEST(Dialogs, AQueuedDialogIsRevokedByThePeer) {
  TesselResult r = Session(
      "send Gui_DialogRemote 2 0 \"Pick one\" [\"Yes\",\"No\"] 7\n"
      "send Gui_DialogRevoke 7 0 1\n"
      "send Gui_DialogRemote 0 2 \"Answered first\" [] 8\n"
      "expect PUI_DialogReply 10000 [8,\n"
      "send Gui_DialogRevoke 8 0 1\n"
      "call IPCTest_ReturnInt 1\n",
      "answer table\nanswer-row Answered 0\n"
      "expect-event Pick\nexpect $event/revoked/ 1\nexpect $event/input/choice/ 1\n"
      "expect $event/seq/ 7\n"
      "expect-event Answered\nexpect $event/input/choice/ 0\nexpect $event/type/ warning\n",
      // The revocation came after the console's answer: nothing changed.
      "expect-unset $vm/msg/event/#_ork3/revoked/\nexpect $vm/msg/event/#_ork3/input/choice/ 0\n");
  ASSERT_TRUE(Ended(r)) << r.Explain();
  // Only the console's answer goes back; the revoked dialog's does not.
  std::vector<std::string> replies = Received(r, "PUI_DialogReply");
  ASSERT_GE(replies.size(), 2u) << r.Explain();
  EXPECT_TRUE(Has(replies[1], "\"values\":[8,0,0]")) << r.Explain();
  for (const std::string &l : replies) EXPECT_FALSE(Has(l, "\"values\":[7,")) << r.Explain();
}

// The console answers a dialog of the peer twice, the second time once the
// peer has the first answer: both commits are accepted, the peer gets the
// first answer only, and the database, read back over the pipe, shows the
// answer the peer got.
TEST(Dialogs, ASecondAnswerLeavesTheAnswerThePeerGot) {
  TesselResult r = Session("send Gui_DialogRemote 2 0 \"Twice\" [\"Yes\",\"No\"] 9\n"
                           "expect PUI_DialogReply 10000 [9,0,0]\n"
                           "send Gui_DialogRemote 0 0 \"replied\" [] 10\n"
                           "call IPCTest_ReturnInt 1\n",
                           "expect-event Twice\nset $event/input/choice/ 0\ncommit\n"
                           "expect-event replied\n"
                           "set $vm/msg/event/#_ork2/input/choice/ 1\ncommit\n"
                           "expect $vm/msg/event/#_ork2/input/choice/ 0\n");
  ASSERT_TRUE(Ended(r)) << r.Explain();
  std::vector<std::string> replies = Received(r, "PUI_DialogReply");
  size_t twice = 0;
  for (const std::string &l : replies) twice += Has(l, "\"values\":[9,") ? 1 : 0;
  EXPECT_EQ(twice, 1u) << r.Explain();
}

// A console's own element under msg/event/ reads sequence number 0 too:
// the peer's revoke of its dialog 0 still reaches that dialog, and the
// console's later answer to it goes nowhere.
TEST(Dialogs, ARevokeIsNotAbsorbedByAConsolesElement) {
  TesselResult r = Session(
      "send Gui_DialogRemote 0 0 \"post0\" [] 0\n"
      "call Msg_QuestionRemote [\"OK\"] \"planted\"\n"
      "send Gui_DialogRevoke 0 0 0\n"
      "call Msg_QuestionRemote [\"OK\"] \"revoked\"\n",
      "expect-event post0\n"
      "set $vm/msg/event/#_bogus/input/choice/ 1\ncommit\n"
      "expect-event planted\nset $event/input/choice/ 0\ncommit\n"
      "expect-event revoked\n"
      "expect $vm/msg/event/#_ork2/text/ post0\n"
      "expect $vm/msg/event/#_ork2/revoked/ 1\n"
      "expect $vm/msg/event/#_ork2/input/choice/ 0\n"
      "expect-unset $vm/msg/event/#_bogus/revoked/\n"
      "set $vm/msg/event/#_ork2/input/choice/ 1\ncommit\n"
      "set $event/input/choice/ 0\ncommit\n");
  ASSERT_TRUE(Ended(r)) << r.Explain();
  // The questions' replies (the last one's may come after the peer has
  // gone), and nothing for the revoked dialog.
  std::vector<std::string> replies = Received(r, "PUI_DialogReply");
  EXPECT_GE(replies.size(), 3u) << r.Explain();
  for (const std::string &l : replies) EXPECT_TRUE(Has(l, "\"values\":[0,0,0]")) << l;
}

// Every post waits for its acknowledgement; before each new event the
// answered ones among the oldest make room, twenty being kept: p01 (#_ork2)
// survives the creation of the twenty-first event after it and goes with
// the twenty-second.
TEST(Dialogs, AnsweredEventsArePurgedBeyondTwenty) {
  std::string peer;
  char text[16];
  for (int i = 1; i <= 22; ++i) {
    snprintf(text, sizeof text, "p%02d", i);
    peer += std::string("call Msg_PostRemote 0 \"") + text + "\"\n";
  }
  TesselResult r = Session(peer,
                       "answer table\nanswer-row p21 -\nanswer-row p 0\n"
                       "expect-event p21\nexpect $vm/msg/event/#_ork2/text/ p01\n"
                       "expect $vm/msg/event/#_ork16/text/ p21\n"
                       "set $event/input/choice/ 0\ncommit\n"
                       "expect-event p22\nexpect $vm/msg/event/#_ork17/text/ p22\n"
                       "expect-unset $vm/msg/event/#_ork2/text/\n"
                       "expect $vm/msg/event/#_ork3/text/ p02\n");
  EXPECT_TRUE(Ended(r)) << r.Explain();
}

// An unanswered event stops the purge: nothing after it goes either, and
// the numbering goes on.
TEST(Dialogs, AnUnansweredEventStopsThePurge) {
  std::string peer;
  char line[96];
  for (int i = 1; i <= 25; ++i) {
    snprintf(line, sizeof line, "send Gui_DialogRemote 0 0 \"d%02d\" [] %d\n", i, 100 + i);
    peer += line;
  }
  TesselResult r = Session(peer + "call IPCTest_ReturnInt 1\n", "",
                       "expect $vm/msg/event/#_ork1a/text/ d25\n"
                       "expect $vm/msg/event/#_ork2/text/ d01\n"
                       "expect $vm/msg/event/#_ork6/text/ d05\n");
  EXPECT_TRUE(Ended(r)) << r.Explain();
}

TEST(Dialogs, AHintCanBeSuppressed) {
  TesselResult r = Session("call Msg_HintRemote \"Tip of the day\" 1\ncall Msg_HintRemote \"Plain tip\" 0\n",
                       "answer table\nanswer-row Tip 1 1\nanswer-row Plain 0\n"
                       "expect-event Tip\nshow $event/type/\nshow $event/choiceType/\n"
                       "show $event/cancelChoice/\n"
                       "expect-event Plain\nshow $event/type/\nshow $event/choiceType/\n");
  ASSERT_TRUE(Ended(r)) << r.Explain();
  EXPECT_TRUE(Has(r.consoleOut, "type/ = \"hintQuestion\"")) << r.Explain();
  EXPECT_TRUE(Has(r.consoleOut, "choiceType/ = \"okCancel\"")) << r.Explain();
  EXPECT_TRUE(Has(r.consoleOut, "type/ = \"hint\"")) << r.Explain();
  // Reply: show again (false: suppressed), the choice.
  EXPECT_EQ(Replies(r, "Msg_HintRemote"), (std::vector<std::string>{"[false,1]", "[true,0]"}))
      << r.Explain();
}

TEST(Dialogs, ProgressReportsGoToTheVirtualMachinesStatus) {
  TesselResult r = Session("call Msg_ProgressRemote \"Copying disk\" -1 1\n"
                       "call Msg_ProgressRemote \"Copying disk\" 50 1\n"
                       "call Msg_ProgressRemote \"Copying disk\" 101 1\n",
                       "watch $vm/status\n", "expect $vm/status/ running\n");
  ASSERT_TRUE(Ended(r)) << r.Explain();
  size_t busy = r.consoleOut.find("vm/status/ = \"busy\"");
  size_t text = r.consoleOut.find("vm/status/busy/text/ = \"Copying disk\"");
  size_t half = r.consoleOut.find("vm/status/busy/progress/ = \"50\"");
  size_t running = r.consoleOut.find("vm/status/ = \"running\"");
  EXPECT_NE(busy, std::string::npos) << r.Explain();
  EXPECT_NE(text, std::string::npos) << r.Explain();
  EXPECT_NE(half, std::string::npos) << r.Explain();
  EXPECT_LT(busy, running) << r.Explain();
  EXPECT_LT(half, running) << r.Explain();
  // Not cancelled: every report answers 0.
  EXPECT_EQ(Replies(r, "Msg_ProgressRemote"), (std::vector<std::string>{"[0]", "[0]", "[0]"}))
      << r.Explain();
}

struct BadAnswer {
  const char *buttons;
  const char *text;
  const char *answer;
  const char *replied;  // the reply value the peer gets
};

// An answer that is no number, or not one of the event's choices, counts as
// the event's cancel choice; tessel goes on.
TEST(Dialogs, AnAnswerOutsideTheChoicesIsTheCancelChoice) {
  const BadAnswer cases[] = {
      {"[\"Yes\",\"No\"]", "q01", "\"x\"", "1"},
      {"[\"Yes\",\"No\"]", "q02", "7", "1"},
      {"[\"Yes\",\"No\"]", "q03", "-1", "1"},
      {"[\"Yes\",\"No\"]", "q04", "\"1x\"", "1"},
      {"[\"Yes\",\"No\"]", "q05", "99999999999", "1"},
      {"[\"Yes\",\"No\"]", "q06", "0", "0"},
      {"[\"Retry\",\"Abort\"]", "q07", "5", "-1"},
      {"[\"Save\",\"Cancel\",\"Discard\"]", "q08", "1", "1"},
      {"[\"Save\",\"Cancel\",\"Discard\"]", "q09", "2", "2"},
      {"[\"Save\",\"Cancel\",\"Discard\"]", "q10", "3", "1"},
      {"[]", "q11", "0", "-1"},
  };
  // The peer waits for each answer to come back as PUI_DialogReply too.
  std::string peer, console = "answer table\n";
  std::vector<std::string> questionReplies = {"[0]"};
  for (const BadAnswer &c : cases) {
    peer += std::string("call Msg_QuestionRemote ") + c.buttons + " \"" + c.text + "\"\n" +
            "expect PUI_DialogReply 10000 [0," + c.replied + ",0]\n";
    console += std::string("answer-row ") + c.text + " " + c.answer + "\n";
    questionReplies.push_back(std::string("[") + c.replied + "]");
  }
  questionReplies.push_back("[0]");
  peer += "call Msg_PostRemote 0 \"p01\"\nexpect PUI_DialogReply 10000 [0,0,0]\n";
  console += "answer-row p01 9\nexpect-event p01\nexpect $event/input/choice/ 9\n";
  TesselResult r = Session(peer, console);
  ASSERT_TRUE(Ended(r)) << r.Explain();
  EXPECT_EQ(Replies(r, "Msg_QuestionRemote"), questionReplies) << r.Explain();
  // Logged by the question's caller and by the answer watch: eight bad
  // answers and the post's.
  EXPECT_EQ(CountOccurrences(r.log, "is not one of its choices"), 2 * 8 + 1u) << r.Explain();
}

}  // namespace
