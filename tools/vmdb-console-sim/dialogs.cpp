// vmdb-console-sim's dialogs: the message events of $vm/msg/event/ as a
// person meets them at the prompt, each shown once as its text and its
// numbered choices (the choice type's buttons, or a custom question's
// choice elements and its Cancel), and answered with one step:
//   reply [DIALOG] CHOICE: writes CHOICE, one of the dialog's numbers, as
//     the answer (input/choice) of DIALOG (the number shown, e.g. 1 for
//     msg/event/#_ork1/; without it the oldest dialog still open) and
//     waits for tessel to take it.
// A dialog the peer withdraws (revoked) is told as well.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "console.h"

namespace consolesim {
namespace {

// The buttons of each choice type, numbered from 0.
struct ChoiceTypeRow {
  const char *type;
  std::vector<const char *> buttons;
};
const ChoiceTypeRow kChoiceTypes[] = {
    {"ok", {"OK"}},
    {"yesNo", {"Yes", "No"}},
    {"okCancel", {"OK", "Cancel"}},
    {"retryCancel", {"Retry", "Cancel"}},
    {"retryAbort", {"Retry", "Abort"}},
};

// The dialog's name: its element index without the bridge's "_ork".
std::string DialogName(const std::string &event) {
  size_t hash = event.rfind('#');
  std::string index = event.substr(hash + 1, event.size() - hash - 2);
  return index.rfind("_ork", 0) == 0 ? index.substr(4) : index;
}

// Array indexes are counters in hexadecimal: shorter is older.
bool Older(const std::string &a, const std::string &b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

bool IsTrue(const std::string &v) { return v == "1" || v == "true"; }

// The numbered choices of an event; empty when it names no choice type.
std::vector<std::pair<long, std::string>> Choices(const Console &c, const std::string &e) {
  std::vector<std::pair<long, std::string>> out;
  std::string type = c.Value(e + "choiceType/");
  for (const ChoiceTypeRow &row : kChoiceTypes) {
    if (type != row.type) continue;
    for (size_t k = 0; k < row.buttons.size(); ++k) {
      out.emplace_back(static_cast<long>(k), row.buttons[k]);
    }
    return out;
  }
  if (type != "custom") return out;
  std::string base = e + "choiceType/custom/choice/#";
  std::map<long, std::string> byId;
  for (const auto &[path, value] : c.ValuesBelow(base)) {
    if (path.size() < 5 || path.compare(path.size() - 4, 4, "/id/") != 0) continue;
    std::string element = path.substr(0, path.size() - 3);
    byId[strtol(value.c_str(), nullptr, 10)] = c.Value(element + "text/");
  }
  std::string cancel = c.Value(e + "cancelChoice/");
  if (!cancel.empty() && strtol(cancel.c_str(), nullptr, 10) >= 0) {
    byId[strtol(cancel.c_str(), nullptr, 10)] = "Cancel";
  }
  out.assign(byId.begin(), byId.end());
  return out;
}

bool Open(const Console &c, const std::string &e) {
  return !c.HasValue(e + "input/choice/") && !IsTrue(c.Value(e + "revoked/"));
}

// The events shown so far, and those whose withdrawal was told.
std::set<std::string> &Shown() {
  static std::set<std::string> shown;
  return shown;
}
std::set<std::string> &ToldWithdrawn() {
  static std::set<std::string> told;
  return told;
}

void Show(Console &c, const std::string &e) {
  std::string type = c.Value(e + "type/");
  printf("\n  dialog %s (%s): ", DialogName(e).c_str(), type.empty() ? "info" : type.c_str());
  // A text of several lines stays readable below its first.
  std::string text = c.Value(e + "text/");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  for (char ch : text) {
    if (ch == '\n') printf("\n    ");
    else putchar(ch);
  }
  printf("\n");
  std::vector<std::pair<long, std::string>> choices = Choices(c, e);
  std::string def = c.HasValue(e + "defaultChoice/") ? c.Value(e + "defaultChoice/") : "0";
  for (const auto &[number, label] : choices) {
    printf("    %ld %s%s\n", number, label.c_str(),
           std::to_string(number) == def ? " (default)" : "");
  }
  if (choices.empty()) printf("    (no choices given: any number answers it)\n");
  printf("  answer with: reply %s CHOICE\n", DialogName(e).c_str());
  fflush(stdout);
  c.NotePrinted();
}

// The event named name, or without one the oldest open one; "" with the
// reason in why when there is none.
std::string FindDialog(const Console &c, const std::string &name, std::string *why) {
  std::set<std::string> all = c.Events();
  std::vector<std::string> events(all.begin(), all.end());
  std::sort(events.begin(), events.end(), [](const std::string &a, const std::string &b) {
    return Older(a.substr(a.rfind('#')), b.substr(b.rfind('#')));
  });
  for (const std::string &e : events) {
    bool named = DialogName(e) == name || e.find("#" + name + "/") != std::string::npos;
    if (name.empty() ? Open(c, e) : named) return e;
  }
  *why = name.empty() ? "no dialog is open" : "there is no dialog " + name;
  return "";
}

std::string CheckReply(const std::vector<std::string> &args, size_t *word) {
  if (args.empty()) return *word = 0, "missing words";
  if (args.size() > 2) return *word = 2, "one word too many";
  *word = args.size() - 1;
  long number = 0;
  // The dialogs number their choices from 0.
  if (!ToolArgs_Int(args.back(), 0, INT32_MAX, &number)) {
    return "wanted CHOICE, a whole number from 0";
  }
  return "";
}

bool StepReply(Console &c, const std::vector<std::string> &args, const std::string &) {
  long number = strtol(args.back().c_str(), nullptr, 10);
  std::string why;
  std::string e = FindDialog(c, args.size() == 2 ? args[0] : "", &why);
  if (e.empty()) {
    c.SetWhy(why);
    return false;
  }
  std::string name = DialogName(e);
  if (!Open(c, e)) {
    c.SetWhy("dialog " + name + " is no longer open (" +
             (IsTrue(c.Value(e + "revoked/")) ? "the peer withdrew it"
                                               : "answered " + c.Value(e + "input/choice/")) +
             ")");
    return false;
  }
  std::vector<std::pair<long, std::string>> choices = Choices(c, e);
  std::string label;
  std::string offered;
  for (const auto &[n, text] : choices) {
    if (n == number) label = text;
    offered += (offered.empty() ? "" : ", ") + std::to_string(n) + " " + text;
  }
  if (!choices.empty() && label.empty()) {
    c.SetWhy("dialog " + name + " offers " + offered);
    return false;
  }
  printf("  console answers dialog %s with %ld%s\n", name.c_str(), number,
         label.empty() ? "" : (" (" + label + ")").c_str());
  fflush(stdout);
  c.Stage(1, e + "input/choice/", std::to_string(number));
  return c.Commit(0);
}

CONSOLESIM_STEP("reply", "[DIALOG] CHOICE",
                "answer a dialog (the oldest open one without DIALOG) with one of its numbered "
                "choices",
                CheckReply, StepReply);

}  // namespace

void Dialogs_Announce(Console &c, const std::string &event) {
  if (Shown().insert(event).second) {
    Show(c, event);
  } else if (IsTrue(c.Value(event + "revoked/")) && ToldWithdrawn().insert(event).second) {
    printf("\n  dialog %s was withdrawn by the peer\n", DialogName(event).c_str());
    fflush(stdout);
    c.NotePrinted();
  }
}

}  // namespace consolesim
