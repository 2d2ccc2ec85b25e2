// ork-sim's virtual machine (--model vm), its disk and file side: the
// answers of the disk, free-space, directory, floppy and defragment
// requests of a user interface, from the fixtures of diskmodel.h. A call
// gets its reply at once; each result follows as the peer's *Done message,
// after the done delay. The records the user interface sends back
// (Disk_SafeRawDiskSave, Disk_CreatePlainDisk) are read and written into
// the transcript ("dir":"model").
//
// Options: --done-delay MS (every *Done that long after its request),
// --fail REQUEST (that request's result is a failure: a *Done saying so, or
// an error text in the reply), --silent REQUEST (no *Done for it: the user
// interface waits in vain), --disk-records ok|none|malformed (the records in
// replies as they should be, missing, or cut short). REQUEST is a message
// name such as PUI_DiskCOWCreate2.
#include <cstdlib>
#include <string>
#include <vector>

#include "common/toolargs.h"
#include "diskmodel.h"
#include "sim.h"

namespace orksim {
namespace {

DiskModelOptions &Options_() {
  static DiskModelOptions options;
  return options;
}

void AnswerDisk(Sim &sim, const Frame &f, int n, const std::vector<Value> &a) {
  std::string name = ipcwire::FindRow(n)->name;
  DiskAnswer answer = DiskModel(Options_()).Answer(name, sim.opt().acceptMajor, a);
  for (const std::string &note : answer.notes) sim.Note(note);
  if (answer.reply) sim.Reply(f, n, answer.replyValues);
  for (const DiskOutgoing &out : answer.later) {
    if (out.delayMs > 0) sim.Pump(out.delayMs, [] { return false; });
    sim.Send(out.name, out.values);
  }
}

// One row per request the model answers (the names live as long as the
// model's list).
std::vector<AnswerRow> MakeRows() {
  std::vector<AnswerRow> rows;
  for (const std::string &name : DiskModel::Requests()) {
    rows.push_back({name.c_str(), AnswerDisk});
  }
  return rows;
}

struct DiskRows {
  DiskRows() : rows(MakeRows()), registrar("vm", rows.data(), rows.size()) {}
  std::vector<AnswerRow> rows;
  AnswersRegistrar registrar;
};
DiskRows gRows;

bool DoneDelay(Options &, const char *v) {
  return ToolArgs_Int(v, 0, 600000, &Options_().doneDelayMs);
}

bool Fail(Options &, const char *v) {
  Options_().fail.insert(v);
  return ipcwire::FindRowByName(v) != nullptr;
}

bool Silent(Options &, const char *v) {
  Options_().silent.insert(v);
  return ipcwire::FindRowByName(v) != nullptr;
}

bool Records(Options &, const char *v) {
  Options_().records = v;
  return Options_().records == "ok" || Options_().records == "none" ||
         Options_().records == "malformed";
}

}  // namespace

ORKSIM_OPTION("--done-delay", "MS",
              "(vm) each disk request's *Done message that long after it (default 0)",
              DoneDelay);
ORKSIM_OPTION("--fail", "REQUEST",
              "(vm) that request (a message name such as PUI_DiskCOWCreate2) fails "
              "(repeatable)",
              Fail);
ORKSIM_OPTION("--silent", "REQUEST",
              "(vm) no *Done for that request (repeatable)",
              Silent);
ORKSIM_OPTION("--disk-records", "ok|none|malformed",
              "(vm) the records in replies: as they should be, missing or cut short "
              "(default ok)",
              Records);

}  // namespace orksim
