// The host's utility commands end to end in process: the console's command
// written into the bridge's real database, the bridge's requests crossing a
// real IPC link to a peer that answers as ork-sim's disk and file model does
// (its own record encoder and fixtures), the peer's *Done messages routed
// back, and the outputs and status the console then reads. Tables by
// operation: (inputs, peer version and behaviour) -> what the peer received,
// the outputs and the status. The peer's interface version is installed for
// each case; the command wait runs on a stepped clock where it times out.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bridge_process.h"
#include "diskmodel.h"
#include "diskrecords.h"
#include "scripted_sender.h"
#include "tessel/busy.h"
#include "tessel/db.h"
#include "tessel/ipcsend.h"

namespace {

using ipcwire::Value;
using Inputs = std::vector<std::pair<std::string, std::string>>;
using Outputs = std::map<std::string, std::string>;

// The legacy peer's disk and file side, played on the bridge's IPC link by
// ork-sim's model; what it received is kept by message name.
class DiskPeer {
 public:
  // A message is recorded by name with its arguments already decoded, before the model answers it,
  // so a request that the model then refuses or leaves unanswered still counts as received.
  struct Received {
    std::string name;
    std::vector<Value> args;
  };

  // Registers one handler for each request name the model lists, looking the message number up by
  // name. The handlers keep the raw this pointer and the table row, so this object must outlive
  // the peer; Peer() sees to that by never deleting it.
  void Install(ipcwire::RawPeer &peer) {
    peer_ = &peer;
    for (const std::string &name : orksim::DiskModel::Requests()) {
      const IPCMessageRowData *row = ipcwire::FindRowByName(name);
      peer.SetAnswer(row->number, [this, row](const ipcwire::Frame &f) { return Answer(row, f); });
    }
    // Configuration reads are answered here and not by the disk model, and they are left out of
    // received_, so the expected message lists in the tables do not mention them.
    const IPCMessageRowData *config = ipcwire::FindRowByName("ConfigGetLong");
    peer.SetAnswer(config->number, [config](const ipcwire::Frame &f) {
      std::vector<Value> a;
      ipcwire::Decode(ipcwire::Split(config->signature).args, f.payload, &a);
      // The hardware version is fixed at 4, which is the number the tests later look for in the
      // records sent back. A read of any other name gets its own third argument back, narrowed to
      // 32 bits.
      int32_t v = a[1].s == std::string("virtualHW.version") ? 4 : static_cast<int32_t>(a[2].i);
      return std::optional<std::string>(
          ipcwire::Encode(ipcwire::Split(config->signature).reply, {Value::Int(v)}));
    });
  }

  // Prepares the peer for one command. It must run before the command is written, because the
  // handlers read the version and the options on the peer's thread as soon as a request arrives.
  // Clearing the list is what lets a test compare the received names exactly, without those of the
  // command before.
  void Reset(int major, orksim::DiskModelOptions options = {}) {
    std::lock_guard<std::mutex> lock(mu_);
    major_ = major;
    options_ = std::move(options);
    received_.clear();
  }

  // Returns a copy made under the lock, so that callers can walk it while the peer's thread goes
  // on appending to the list.
  std::vector<Received> Got() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const Received &r : Got()) out.push_back(r.name);
    return out;
  }
  // The arguments of the first message of that name.
  std::vector<Value> Args(const std::string &name) {
    // The loop walks the temporary copy from Got(), which lives until the loop ends, and the
    // arguments are copied out again on return. An empty result can mean that no such message has
    // arrived yet, which is how the device test waits for a one-way message.
    for (const Received &r : Got()) {
      if (r.name == name) return r.args;
    }
    return {};
  }
  int major() {
    std::lock_guard<std::mutex> lock(mu_);
    return major_;
  }

 private:
  // Runs on the peer's thread: the model's reply, then its later messages.
  std::optional<std::string> Answer(const IPCMessageRowData *row, const ipcwire::Frame &f) {
    std::vector<Value> args;
    ipcwire::Decode(ipcwire::Split(row->signature).args, f.payload, &args);
    orksim::DiskAnswer a;
    {
      // Recording the request and running the model share one lock, so the version and options
      // used belong to the same Reset as the list the request lands in. The lock is dropped before
      // anything is sent, so a test can read the list while messages go out.
      std::lock_guard<std::mutex> lock(mu_);
      received_.push_back({row->name, args});
      a = orksim::DiskModel(options_).Answer(row->name, major_, args);
    }
    // The model may give messages to follow a request, such as a *Done message. They are encoded
    // with the argument half of their own signature and handed to the peer before this handler
    // returns its reply value.
    for (const orksim::DiskOutgoing &out : a.later) {
      const IPCMessageRowData *done = ipcwire::FindRowByName(out.name);
      peer_->SendMessage(done->number, ipcwire::Encode(ipcwire::Split(done->signature).args, out.values));
    }
    // No value at all is different from an empty reply: a request the model leaves unanswered must
    // not be given an encoded reply, or the timeout test would have nothing to wait for.
    if (!a.reply) return std::nullopt;
    return ipcwire::Encode(ipcwire::Split(row->signature).reply, a.replyValues);
  }

  ipcwire::RawPeer *peer_ = nullptr;
  // Guards major_, options_ and received_, which the test thread sets and reads while the peer's
  // thread uses them in Answer. The pointer peer_ is set once in Install and is not covered.
  std::mutex mu_;
  int major_ = 11;
  orksim::DiskModelOptions options_;
  std::vector<Received> received_;
};

// The one peer shared by the tests of this process, built and installed on first use. It is held
// by pointer and not deleted, because the handlers registered with the bridge's peer refer to it
// until the process ends.
DiskPeer &Peer() {
  static DiskPeer *peer = [] {
    auto *p = new DiskPeer();
    p->Install(Bridge().peer());
    return p;
  }();
  return *peer;
}

// What one command left behind, read once its status is final. The sent list is a snapshot in
// order of arrival; a one-way message may still be on its way at that moment, so it has to be
// waited for separately.
struct Result {
  std::string status, errCode, errMsg;
  Outputs out;
  std::vector<std::string> sent;
};

// The bridge, its database and the peer outlive a single test. Isolation comes from Run, which
// makes a new command element each time and resets the peer, and from TearDown, which undoes the
// installed version and any operation still marked busy.
class UtilCmds : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Bridge().ok());
    // Called for its side effect: the first call installs the handlers, which must be there before
    // any command makes the bridge send a request.
    Peer();
  }
  void TearDown() override {
    TesselPeerMajor_Install(-1);
    // The busy state belongs to the process and not to one command, so an operation left open by a
    // failed test would carry over into the next one unless it is ended here.
    if (TesselBusyType() != TESSEL_BUSY_NONE) TesselEndBusyOp(TesselBusyPath(), 0, true);
  }

  // Writes the command into util/GROUP/cmd/ as the console would (op and
  // inputs in one change list), waits for its final status and reads the
  // named outputs (relative to op/OP/out/).
  Result Run(int major, const std::string &group, const std::string &op, const Inputs &in,
             const std::vector<std::string> &outputs, orksim::DiskModelOptions options = {}) {
    // The same version goes to the model and to the bridge. It decides which form of a request is
    // sent and how records are laid out, so a mismatch would make the two sides disagree about the
    // bytes. Both are set before the transaction, as the commit may start the command at once.
    Peer().Reset(major, std::move(options));
    TesselPeerMajor_Install(major);
    VmdbCtx *ctx = b.ctx();
    std::string array = std::string(TesselHostPath()) + "util/" + group + "/cmd/##";
    char index[VMDB_PATH_BUF_SIZE], abs[VMDB_PATH_BUF_SIZE];
    EXPECT_GE(Vmdb_TxBegin(ctx), 0);
    EXPECT_GE(Vmdb_NewArrayIndex(ctx, array.c_str(), index), 0);
    EXPECT_GE(Vmdb_ResolvePath(ctx, index, abs), 0);
    // Kept after Run returns, so that Items and later checks can read the same element. The slash
    // is added if it is missing, because the paths below are made by plain concatenation.
    element_ = abs;
    if (element_.back() != '/') element_ += '/';
    std::string opPath = element_ + "op/" + op + "/";
    // The op first: its branch takes the inputs; the watch sees the whole
    // change list at the commit.
    EXPECT_GE(Vmdb_Set(ctx, (element_ + "op").c_str(), op.c_str()), 0);
    for (const auto &[k, v] : in) EXPECT_GE(Vmdb_Set(ctx, (opPath + "in/" + k).c_str(), v.c_str()), 0) << k;
    EXPECT_GE(Vmdb_TxEnd(ctx, 1), 0);
    Result r;
    // An unset or empty status and "inProgress" mean the command is still running; any other text
    // ends the wait. The condition stores what it read, so r.status holds the last value seen even
    // when the wait gives up, and the comparisons that follow then show it.
    bool ended = b.Pump([&] {
      r.status = b.Get(element_ + "status");
      return r.status != "<unset>" && !r.status.empty() && r.status != "inProgress";
    });
    EXPECT_TRUE(ended) << op << " has no final status";
    r.errCode = Node(element_ + "status/error/errCode");
    r.errMsg = Node(element_ + "status/error/errMsg");
    // Outputs that were not written come back as "<unset>" and not as empty text, so a table can
    // require that an output is absent.
    for (const std::string &o : outputs) r.out[o] = Node(opPath + "out/" + o);
    r.sent = Peer().Names();
    return r;
  }
  // Used for commands that must fail. It checks the text as well as the code, since a failure with
  // -1 may carry either the peer's own message or the general "Fail".
  static void ExpectFailed(const Result &r, const char *errCode, const char *errMsg) {
    EXPECT_EQ(r.status, "error");
    EXPECT_EQ(r.errCode, errCode);
    EXPECT_EQ(r.errMsg, errMsg);
  }
  // A node below a selector's branch that is not selected reads as unset.
  std::string Node(const std::string &path) {
    std::string v = b.Get(path);
    return v == "<err -19>" ? "<unset>" : v;
  }
  // The output items of an ls: "dir NAME" or "file NAME", in the order made.
  std::vector<std::string> Items(const std::string &op) {
    std::vector<std::string> items;
    std::string base = element_ + "op/" + op + "/out/item/#";
    char child[VMDB_PATH_BUF_SIZE];
    // The search starts from the pattern ending in "#" and the same buffer is both input and
    // output, so each call continues after the child found before. Any result other than VMDB_S_OK
    // ends the walk, so a listing without items gives an empty vector.
    snprintf(child, sizeof child, "%s", base.c_str());
    while (Vmdb_ChildNext(b.ctx(), child, child) == VMDB_S_OK) {
      char abs[VMDB_PATH_BUF_SIZE];
      Vmdb_ResolvePath(b.ctx(), child, abs);
      std::string e = abs;
      items.push_back(b.Get(e + "type") + " " + b.Get(e + "path"));
    }
    return items;
  }

  BridgeProcess &b = Bridge();
  // The absolute path of the last command's element, with a closing slash. The next Run overwrites
  // it, so a test that still needs an earlier element has to copy it first, as the timeout test
  // does.
  std::string element_;
};

// Options for a peer that refuses the named request and serves the others, so a case can choose
// the step of a command that fails.
orksim::DiskModelOptions Failing(const char *request) {
  orksim::DiskModelOptions o;
  o.fail.insert(request);
  return o;
}

// Options that spoil the records inside otherwise normal replies. The cases here use "none" for a
// reply without its record and "malformed" for one that is cut short.
orksim::DiskModelOptions Records(const char *how) {
  orksim::DiskModelOptions o;
  o.records = how;
  return o;
}

const std::vector<std::string> kDiskInfoOut = {
    "ctlrType", "legacy", "capacity", "hostif", "hostif/file/flat", "hostif/file/mono",
    "hostif/file/spaceUsed", "hostif/file/freeSpace"};

// One row of the table. The sent list is compared in full, order included, whereas out names just
// the outputs that matter to the case. A key in out must also be in kDiskInfoOut: the lookup would
// otherwise insert an empty string and the comparison would fail.
struct DiskInfoCase {
  const char *what;
  int major;
  const char *file;
  orksim::DiskModelOptions peer;
  std::vector<std::string> sent;
  const char *status;
  const char *errCode;
  Outputs out;  // the outputs checked
};

// The expected sizes are sector counts times 512: 8388608 sectors give 4294967296 bytes, and
// 2000000 give the used size 1024000000. The free space, 4294967301, is 2^32 + 5, so a result that
// lost its upper 32 bits would read as 5. The free space is asked for after the disk info, and
// just for disks held in a file.
TEST_F(UtilCmds, GetDiskInfoOfFileDisks) {
  const DiskInfoCase cases[] = {
      {"growable, newest peer: controller and used size from the second answer", 11,
       "/vms/demo/demo.vmdk", {}, {"PUI_GetDiskInfo3", "PUI_GetFreeSpace"}, "done", "<unset>",
       {{"ctlrType", "scsi"}, {"legacy", "1"}, {"capacity", "4294967296"}, {"hostif", "file"},
        {"hostif/file/flat", "0"}, {"hostif/file/mono", "0"},
        {"hostif/file/spaceUsed", "1024000000"}, {"hostif/file/freeSpace", "4294967301"}}},
      {"interface 6: no controller, no used size", 6, "/vms/demo/demo.vmdk", {},
       {"PUI_GetDiskInfo2", "PUI_GetFreeSpace"}, "done", "<unset>",
       {{"ctlrType", "other"}, {"capacity", "4294967296"}, {"hostif/file/spaceUsed", "0"}}},
      {"interface 5: the controller is ide", 5, "/vms/demo/demo.vmdk", {},
       {"PUI_GetDiskInfo", "PUI_GetFreeSpace"}, "done", "<unset>", {{"ctlrType", "ide"}}},
      {"preallocated: flat, the whole capacity used, controller in upper case", 11,
       "/vms/demo/flat.vmdk", {}, {"PUI_GetDiskInfo3", "PUI_GetFreeSpace"}, "done", "<unset>",
       {{"ctlrType", "ide"}, {"hostif/file/flat", "1"}, {"hostif/file/spaceUsed", "2147483648"}}},
      {"2^31 sectors are 1 TiB, not a negative size", 11, "/vms/demo/big.vmdk", {},
       {"PUI_GetDiskInfo3", "PUI_GetFreeSpace"}, "done", "<unset>",
       {{"capacity", "1099511627776"}, {"hostif/file/spaceUsed", "1099511627776"}}},
      {"kind 4 is other, nothing more is asked", 11, "/vms/demo/old.dsk", {},
       {"PUI_GetDiskInfo3"}, "done", "<unset>", {{"hostif", "other"}, {"capacity", "524288"}}},
      {"the peer knows no such disk", 11, "/vms/none.vmdk", {}, {"PUI_GetDiskInfo3"}, "error",
       "-1", {{"hostif", "<unset>"}}},
      {"no file", 11, "", {}, {}, "error", "-6", {}},
      {"a file name with a line break never reaches the peer", 11, "/vms/a\nb.vmdk", {}, {},
       "error", "-6", {}},
  };
  for (const DiskInfoCase &c : cases) {
    SCOPED_TRACE(c.what);
    Result r = Run(c.major, "disk", "getDiskInfo", {{"file", c.file}}, kDiskInfoOut, c.peer);
    // This also proves the refusals: for the empty name and the name with a line break the
    // expected list is empty, so sending the request and then failing would not pass.
    EXPECT_EQ(r.sent, c.sent);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.errCode, c.errCode);
    for (const auto &[k, v] : c.out) EXPECT_EQ(r.out[k], v) << k;
  }
}

// A disk on a host device: its descriptor's partitions, and the controller
// from the host's device list when a disk of that name is listed there.
TEST_F(UtilCmds, GetDiskInfoOfARawDisk) {
  VmdbCtx *ctx = b.ctx();
  char index[VMDB_PATH_BUF_SIZE], abs[VMDB_PATH_BUF_SIZE];
  std::string devs = std::string(TesselHostPath()) + "dev/#";
  // An ide disk of that name after a cdrom of the same name.
  for (const char *cls : {"cdrom", "disk"}) {
    // If the search for the device stopped at the cdrom, which comes first, the controller would
    // stay the "scsi" the peer reports. Getting "ide" below shows that the search goes on to the
    // disk of the same name.
    ASSERT_GE(Vmdb_NewArrayIndex(ctx, devs.c_str(), index), 0);
    ASSERT_GE(Vmdb_ResolvePath(ctx, index, abs), 0);
    std::string e = abs;
    ASSERT_GE(Vmdb_Set(ctx, (e + "name").c_str(), "/dev/sdb"), 0);
    // As with the op in Run, the class is written before the node in its branch, because a node
    // below a branch that is not selected cannot be used.
    ASSERT_GE(Vmdb_Set(ctx, (e + "class").c_str(), "ideDev"), 0);
    ASSERT_GE(Vmdb_Set(ctx, (e + "class/ideDev/subclass").c_str(), cls), 0);
  }
  const std::string part = "hostif/device/accessType/partition/#";
  std::vector<std::string> outs = {"ctlrType", "hostif", "hostif/device/hostdev",
                                   "hostif/device/accessType"};
  for (const char *n : {"0", "1", "2"}) {
    for (const char *leaf : {"/accessible", "/start", "/size", "/type"}) {
      outs.push_back(part + n + leaf);
    }
  }
  // The descriptor travels as a record whose layout depends on the interface version, so the same
  // outputs are required for several versions and not just for the newest.
  for (int major : {5, 6, 7, 11}) {
    SCOPED_TRACE(major);
    Result r = Run(major, "disk", "getDiskInfo", {{"file", "/vms/demo/raw.vmdk"}}, outs);
    EXPECT_EQ(r.status, "done");
    EXPECT_EQ(r.sent.back(), "Disk_SafeRawDiskLoad");
    EXPECT_EQ(r.out["hostif"], "device");
    EXPECT_EQ(r.out["ctlrType"], "ide");  // the list's, over the peer's "scsi"
    EXPECT_EQ(r.out["hostif/device/hostdev"], "/dev/sdb");
    EXPECT_EQ(r.out["hostif/device/accessType"], "partition");
    EXPECT_EQ(r.out[part + "0/accessible"], "1");
    EXPECT_EQ(r.out[part + "0/start"], "63");
    // A size is the partition's end less its start, in bytes: 2097215 - 63 is 2097152 sectors, or
    // 1073741824 bytes. The LL suffix is needed in the larger case further down, where 12582911 *
    // 512 does not fit a 32-bit int.
    EXPECT_EQ(r.out[part + "0/size"], std::to_string((2097215 - 63) * 512LL));
    EXPECT_EQ(r.out[part + "0/type"], "83 Linux");
    EXPECT_EQ(r.out[part + "1/accessible"], "0");
    EXPECT_EQ(r.out[part + "2/accessible"], "1");
    EXPECT_EQ(r.out[part + "2/size"], std::to_string((16777215 - 4194304) * 512LL));
    EXPECT_EQ(r.out[part + "2/type"], "<unset>");  // the peer sent no type
  }

  // Two kinds of failure are kept apart: a request the peer refuses gives -1 with the peer's text,
  // and a reply whose record cannot be read gives -6 with the general text.
  struct Bad {
    const char *what;
    orksim::DiskModelOptions peer;
    const char *errCode, *errMsg;
  } bad[] = {
      {"the descriptor cannot be loaded: the peer's text", Failing("Disk_SafeRawDiskLoad"), "-1",
       "Cannot open the raw disk descriptor"},
      {"a reply without records", Records("none"), "-6", "Invalid argument"},
      {"records cut short", Records("malformed"), "-6", "Invalid argument"},
  };
  for (const Bad &c : bad) {
    SCOPED_TRACE(c.what);
    ExpectFailed(Run(11, "disk", "getDiskInfo", {{"file", "/vms/demo/raw.vmdk"}}, {}, c.peer),
                 c.errCode, c.errMsg);
  }
}

// An error case with an empty sent list says that the command was refused before any message; one
// with names in it says which request was the last to go out.
struct CreateCase {
  const char *what;
  int major;
  Inputs in;
  orksim::DiskModelOptions peer;
  std::vector<std::string> sent;
  const char *status, *errCode;
};

TEST_F(UtilCmds, CreateDiskFiles) {
  // The sizes are chosen around what a message can carry. 4 GB is 2^32 bytes, just past 32 bits as
  // a byte count, but only 8388608 sectors. 2 TiB is 2^32 sectors, one more than a 32-bit count
  // can hold, so the preallocated disk of that size fails before the peer is asked for a layout.
  const std::string fourGb = std::to_string(4LL << 30);
  const CreateCase cases[] = {
      {"growable 4 GB on scsi", 11,
       {{"file", "/vms/g.vmdk"}, {"ctlrType", "scsi"}, {"hostif", "file"}, {"hostif/file/size", fourGb}},
       {}, {"PUI_DiskCOWCreate2"}, "done", "<unset>"},
      {"growable on an interface-5 peer", 5,
       {{"file", "/vms/g.vmdk"}, {"hostif", "file"}, {"hostif/file/size", fourGb}},
       {}, {"PUI_DiskCOWCreate"}, "done", "<unset>"},
      {"growable refused by the peer", 11,
       {{"file", "/vms/g.vmdk"}, {"hostif", "file"}, {"hostif/file/size", fourGb}},
       Failing("PUI_DiskCOWCreate2"), {"PUI_DiskCOWCreate2"}, "error", "-1"},
      {"monolithic: not implemented, nothing sent", 11,
       {{"file", "/vms/m.vmdk"}, {"hostif", "file"}, {"hostif/file/mono", "1"}}, {}, {}, "error",
       "-3"},
      {"mosfs: not implemented", 11,
       {{"file", "/vms/m.vmdk"}, {"hostif", "file"}, {"hostif/file/mosfs", "1"}}, {}, {}, "error",
       "-3"},
      {"preallocated 3 GB", 11,
       {{"file", "/vms/p.vmdk"}, {"hostif", "file"}, {"hostif/file/flat", "1"},
        {"hostif/file/size", std::to_string(3LL << 30)}},
       {}, {"Disk_GetPlainFileParams", "Disk_CreatePlainDisk2"}, "done", "<unset>"},
      {"preallocated on an interface-5 peer", 5,
       {{"file", "/vms/p.vmdk"}, {"hostif", "file"}, {"hostif/file/flat", "1"},
        {"hostif/file/size", std::to_string(3LL << 30)}},
       {}, {"Disk_GetPlainFileParams", "Disk_CreatePlainDisk"}, "done", "<unset>"},
      {"preallocated 2 TiB: the sector count does not fit, nothing sent", 11,
       {{"file", "/vms/p.vmdk"}, {"hostif", "file"}, {"hostif/file/flat", "1"},
        {"hostif/file/size", std::to_string(2LL << 40)}},
       {}, {}, "error", "-6"},
      {"preallocated: the peer cannot lay it out", 11,
       {{"file", "/vms/p.vmdk"}, {"hostif", "file"}, {"hostif/file/flat", "1"},
        {"hostif/file/size", fourGb}},
       Failing("Disk_GetPlainFileParams"), {"Disk_GetPlainFileParams"}, "error", "-1"},
      {"preallocated: a reply without the parameters", 11,
       {{"file", "/vms/p.vmdk"}, {"hostif", "file"}, {"hostif/file/flat", "1"},
        {"hostif/file/size", fourGb}},
       Records("none"), {"Disk_GetPlainFileParams"}, "error", "-6"},
      {"no host interface chosen", 11, {{"file", "/vms/x.vmdk"}}, {}, {}, "error", "-6"},
  };
  for (const CreateCase &c : cases) {
    SCOPED_TRACE(c.what);
    Result r = Run(c.major, "disk", "createDisk", c.in, {}, c.peer);
    // For preallocated disks the order matters: the layout must be asked for first, because its
    // reply is the record that the create request sends back.
    EXPECT_EQ(r.sent, c.sent);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.errCode, c.errCode);
  }
}

// What the peer receives: the size as two words, and the plain parameters
// back as it gave them with the configuration's hardware version.
TEST_F(UtilCmds, CreateDiskSendsTheSizeWordsAndTheRecord) {
  // The size is 2^32 + 5 so that both words are non-zero and differ: 4294967301 splits into 1 and
  // 5. Swapped or dropped words would show in the checks below.
  Run(11, "disk", "createDisk",
      {{"file", "/vms/g.vmdk"}, {"ctlrType", "scsi"}, {"hostif", "file"},
       {"hostif/file/size", std::to_string((4LL << 30) + 5)}},
      {});
  std::vector<Value> cow = Peer().Args("PUI_DiskCOWCreate2");
  ASSERT_EQ(cow.size(), 5u);
  EXPECT_EQ(*cow[0].s, "/vms/g.vmdk");
  EXPECT_EQ(*cow[1].s, "scsi");
  EXPECT_EQ(cow[2].i, 1);  // high word
  EXPECT_EQ(cow[3].i, 5);  // low word
  EXPECT_EQ(cow[4].i, 1);

  // 5 GB makes 5368709120 / 512 = 10485760 sectors. No controller is given here, and "ide" is
  // expected in its place. The loop crosses the step between interfaces 5 and 6, where both the
  // name of the create request and the record change.
  for (int major : {5, 6, 7}) {
    SCOPED_TRACE(major);
    Result r = Run(major, "disk", "createDisk",
                   {{"file", "/vms/p.vmdk"}, {"hostif", "file"}, {"hostif/file/flat", "1"},
                    {"hostif/file/size", std::to_string(5LL << 30)}},
                   {});
    EXPECT_EQ(r.status, "done");
    std::vector<Value> params = Peer().Args("Disk_GetPlainFileParams");
    ASSERT_EQ(params.size(), 3u);
    EXPECT_EQ(*params[1].s, "ide");
    EXPECT_EQ(params[2].i, 10485760);  // sectors
    std::vector<Value> create = Peer().Args(major <= 5 ? "Disk_CreatePlainDisk" : "Disk_CreatePlainDisk2");
    ASSERT_GE(create.size(), 6u);
    orksim::SimPlainDisk disk;
    std::string why;
    // The record has to be decoded with the version the command ran under, since the layout
    // depends on it. A failed decode stops the test here, before fields that were not filled are
    // compared.
    ASSERT_TRUE(orksim::DecodePlainDisk(major, create[5].blob, &disk, &why)) << why;
    EXPECT_EQ(disk.extents.size(), 3u);  // 2 + 2 + 1 GB
    // The hardware version is the 4 answered to the configuration read, and it is expected above
    // interface 5; at interface 5 the field reads as 0.
    EXPECT_EQ(disk.hwVersion, major > 5 ? 4 : 0);
    EXPECT_EQ(disk.reserved, 0);
  }
}

// The access list has one number for each partition of the device, in order. An empty list means
// that the command must fail without sending a save at all.
struct DeviceCase {
  const char *what;
  Inputs in;
  orksim::DiskModelOptions peer;
  const char *status, *errCode;
  std::vector<int32_t> access;  // what Disk_SafeRawDiskSave carried
};

TEST_F(UtilCmds, CreateDiskOnAHostDevice) {
  const std::string p = "hostif/device/accessType/partition/";
  // A partition is chosen by its start sector and not by its index. In the second case 63 names
  // the first partition and 4194304 the third, with access granted to the first alone, and the
  // middle one is not mentioned, which gives {2, 0, 0}. A start that matches nothing is no error;
  // it leaves {0, 0, 0}.
  const DeviceCase cases[] = {
      {"the whole disk", {{"hostif/device/accessType", "wholeDisk"}}, {}, "done", "<unset>",
       {2, 2, 2}},
      {"two partitions by their start",
       {{"hostif/device/accessType", "partition"}, {p + "#p1/start", "63"},
        {p + "#p1/accessible", "1"}, {p + "#p2/start", "4194304"}, {p + "#p2/accessible", "0"}},
       {}, "done", "<unset>", {2, 0, 0}},
      {"a start no partition has: every partition without access",
       {{"hostif/device/accessType", "partition"}, {p + "#p1/start", "999"},
        {p + "#p1/accessible", "1"}},
       {}, "done", "<unset>", {0, 0, 0}},
      {"no access type", {}, {}, "error", "-6", {}},
      {"a device the peer cannot read", {{"hostif/device/accessType", "wholeDisk"}},
       Failing("Disk_SafeRawDiskGetInfo"), "error", "-1", {}},
      {"a reply without a record", {{"hostif/device/accessType", "wholeDisk"}}, Records("none"),
       "error", "-6", {}},
      {"600 partitions do not fit the record sent back: refused, tessel goes on",
       {{"hostif/device/hostdev", "/dev/many"}, {"hostif/device/accessType", "wholeDisk"}}, {},
       "error", "-6", {}},
  };
  for (const DeviceCase &c : cases) {
    SCOPED_TRACE(c.what);
    Inputs in = {{"file", "/vms/raw2.vmdk"}, {"hostif", "device"}};
    in.insert(in.end(), c.in.begin(), c.in.end());
    // The usual device is added unless the case brings its own. Just the first input is looked at,
    // so a case with another device must list it first.
    if (c.in.empty() || c.in[0].first != "hostif/device/hostdev") {
      in.push_back({"hostif/device/hostdev", "/dev/sdb"});
    }
    Result r = Run(11, "disk", "createDisk", in, {}, c.peer);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.errCode, c.errCode);
    if (c.access.empty()) {
      // The status is already final here, so a refused command is checked for having sent no save.
      // There is nothing in such a case to wait for or decode.
      EXPECT_TRUE(Peer().Args("Disk_SafeRawDiskSave").empty());
      continue;
    }
    // The save is one-way: wait until the peer has it.
    ASSERT_TRUE(b.Pump([] { return !Peer().Args("Disk_SafeRawDiskSave").empty(); }));
    std::vector<Value> save = Peer().Args("Disk_SafeRawDiskSave");
    EXPECT_EQ(*save[0].s, "/vms/raw2.vmdk");
    orksim::SimRawDisk disk;
    std::string why;
    ASSERT_TRUE(orksim::DecodeRawDisk(11, save[1].blob, &disk, &why)) << why;
    EXPECT_EQ(*disk.name, "/dev/sdb");
    EXPECT_EQ(disk.hwVersion, 4);
    std::vector<int32_t> access;
    // Comparing the whole list also checks the number of partitions, so one that was lost or added
    // in the save fails the case even if the others are right.
    for (const orksim::SimPartition &part : disk.partitions) access.push_back(part.access);
    EXPECT_EQ(access, c.access);
  }
}

TEST_F(UtilCmds, GetDiskPartitions) {
  std::vector<std::string> outs;
  // Array indexes are hexadecimal: "a" is index 10 and "b" would be index 11. Reading 0, 9, a and
  // b covers the step from digits to letters and the end of the list.
  for (const char *n : {"0", "9", "a", "b"}) outs.push_back(std::string("partition/#") + n + "/start");
  Result r = Run(11, "disk", "getDiskPartitions", {{"hostdev", "/dev/sdc"}}, outs);
  EXPECT_EQ(r.status, "done");
  EXPECT_EQ(r.sent, std::vector<std::string>{"Disk_SafeRawDiskGetInfo"});
  EXPECT_EQ(r.out["partition/#0/start"], "63");
  // Index 10 is expected to start at 10 * 1048576 + 63 = 10485823. The next index being unset
  // shows that the list ends after eleven partitions.
  EXPECT_EQ(r.out["partition/#a/start"], std::to_string(10 * 1048576 + 63));  // the eleventh
  EXPECT_EQ(r.out["partition/#b/start"], "<unset>");

  struct Bad {
    const char *hostdev;
    orksim::DiskModelOptions peer;
    const char *errCode, *errMsg;
  } bad[] = {
      {"/dev/nothing", {}, "-1", "Fail"},
      {"/dev/sdc", Records("malformed"), "-6", "Invalid argument"},
  };
  for (const Bad &c : bad) {
    SCOPED_TRACE(c.hostdev);
    ExpectFailed(Run(11, "disk", "getDiskPartitions", {{"hostdev", c.hostdev}}, {}, c.peer),
                 c.errCode, c.errMsg);
  }
}

// A row for commands without outputs of interest. It names its group as well as its op, so
// commands from the disk, file and floppy groups share one table.
struct SimpleCase {
  const char *what;
  int major;
  const char *group, *op;
  Inputs in;
  orksim::DiskModelOptions peer;
  std::vector<std::string> sent;
  const char *status, *errCode, *errMsg;
};

TEST_F(UtilCmds, DefragmentMkdirAndFloppies) {
  const SimpleCase cases[] = {
      {"defragment", 8, "disk", "defragmentDisk", {{"file", "/vms/g.vmdk"}}, {},
       {"Disk_BigCOWDiskShrink"}, "done", "<unset>", "<unset>"},
      {"defragment below interface 8", 7, "disk", "defragmentDisk", {{"file", "/vms/g.vmdk"}}, {},
       {}, "error", "-3", "Not implemented"},
      {"defragment refused", 11, "disk", "defragmentDisk", {{"file", "/vms/g.vmdk"}},
       Failing("Disk_BigCOWDiskShrink"), {"Disk_BigCOWDiskShrink"}, "error", "-1", "Fail"},
      {"mkdir", 6, "file", "mkdir", {{"dir", "/vms/new"}}, {}, {"PUI_CreateDir"}, "done",
       "<unset>", "<unset>"},
      {"mkdir below interface 6", 5, "file", "mkdir", {{"dir", "/vms/new"}}, {}, {}, "error", "-3",
       "Not implemented"},
      {"mkdir refused", 11, "file", "mkdir", {{"dir", "/vms/new"}}, Failing("PUI_CreateDir"),
       {"PUI_CreateDir"}, "error", "-1", "Fail"},
      {"floppy on interface 6", 6, "floppy", "createFloppy", {{"file", "/f/a.flp"}}, {},
       {"PUI_FloppyImageCreate2"}, "done", "<unset>", "<unset>"},
      {"floppy on interface 5", 5, "floppy", "createFloppy", {{"file", "/f/a.flp"}}, {},
       {"PUI_FloppyImageCreate"}, "done", "<unset>", "<unset>"},
      {"floppy refused", 5, "floppy", "createFloppy", {{"file", "/f/a.flp"}},
       Failing("PUI_FloppyImageCreate"), {"PUI_FloppyImageCreate"}, "error", "-1", "Fail"},
  };
  for (const SimpleCase &c : cases) {
    SCOPED_TRACE(c.what);
    Result r = Run(c.major, c.group, c.op, c.in, {}, c.peer);
    // For a command that the installed version does not support, the empty list shows that the
    // decision was taken from the version alone, without trying the peer.
    EXPECT_EQ(r.sent, c.sent);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.errCode, c.errCode);
    EXPECT_EQ(r.errMsg, c.errMsg);
  }
  // The second argument of the newer forms is 0.
  Run(6, "floppy", "createFloppy", {{"file", "/f/b.flp"}}, {});
  std::vector<Value> floppy = Peer().Args("PUI_FloppyImageCreate2");
  ASSERT_EQ(floppy.size(), 2u);
  EXPECT_EQ(*floppy[0].s, "/f/b.flp");
  EXPECT_EQ(floppy[1].i, 0);
}

// The items are compared in order and the sent requests in full, so a row fixes what is shown as
// well as how far the listing got.
struct LsCase {
  const char *what;
  Inputs in;
  orksim::DiskModelOptions peer;
  std::vector<std::string> sent;
  std::vector<std::string> items;
  const char *status, *bytesFree;
};

TEST_F(UtilCmds, ListingsWithTheFilterAndFreeSpace) {
  const std::vector<std::string> all = {"FileBrowse_Dir", "FileBrowse_File", "PUI_GetFreeSpace"};
  // The filter applies to directories too: with "*.cfg" they are still asked for, yet demo and old
  // are not listed. Items are not sorted, as demo.cfg.bak comes after other.cfg. A failed step
  // ends the command before the free space is asked for, but what was listed already stays in the
  // output.
  const LsCase cases[] = {
      {"*.cfg", {{"dir", "/vms"}, {"filter", "*.cfg"}}, {}, all,
       {"file demo.cfg", "file other.cfg"}, "done", "4294967301"},
      {"no filter: directories first", {{"dir", "/vms"}}, {}, all,
       {"dir demo", "dir old", "file demo.cfg", "file notes.txt", "file other.cfg",
        "file demo.cfg.bak"},
       "done", "4294967301"},
      {"directories only", {{"dir", "/vms"}, {"listFiles", "0"}}, {},
       {"FileBrowse_Dir", "PUI_GetFreeSpace"}, {"dir demo", "dir old"}, "done", "4294967301"},
      {"neither: only the free space", {{"dir", "/vms"}, {"listDirs", "0"}, {"listFiles", "0"}},
       {}, {"PUI_GetFreeSpace"}, {}, "done", "4294967301"},
      {"*.flp", {{"dir", "/floppies"}, {"filter", "*.flp"}}, {}, all,
       {"file a.flp", "file ab.flp"}, "done", "4294967301"},
      {"?.flp", {{"dir", "/floppies"}, {"filter", "?.flp"}}, {}, all, {"file a.flp"}, "done",
       "4294967301"},
      {"a* needs a character after the a", {{"dir", "/floppies"}, {"filter", "a*"}}, {}, all,
       {"file a.flp", "file a.flp.bak", "file ab.flp"}, "done", "4294967301"},
      {"a directory the peer cannot list", {{"dir", "/nowhere"}}, {}, {"FileBrowse_Dir"}, {},
       "error", "<unset>"},
      {"the file listing fails after the directories", {{"dir", "/vms"}}, Failing("FileBrowse_File"),
       {"FileBrowse_Dir", "FileBrowse_File"}, {"dir demo", "dir old"}, "error", "<unset>"},
  };
  for (const LsCase &c : cases) {
    SCOPED_TRACE(c.what);
    Result r = Run(11, "file", "ls", c.in, {"bytesFree"}, c.peer);
    EXPECT_EQ(r.sent, c.sent);
    EXPECT_EQ(Items("ls"), c.items);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out["bytesFree"], c.bytesFree);
  }
  // The listing asks with the pattern "*" and the free space with 0.
  Run(11, "file", "ls", {{"dir", "/vms"}}, {});
  // The filter is not passed on to the peer, which is asked for everything; matching happens on
  // the bridge's side. The arguments can still be read here because the peer's list is cleared at
  // the start of the next Run.
  EXPECT_EQ(*Peer().Args("FileBrowse_File")[1].s, "*");
  EXPECT_EQ(Peer().Args("PUI_GetFreeSpace")[1].i, 0);
}

TEST_F(UtilCmds, TheLargestVmMemory) {
  // The inputs are text, as the console writes them. The memory is divided by the percentage first
  // and then multiplied by 100, with a limit of 3600: 1000 / 30 gives 33 and so 3300, and 35 / 1
  // gives 3500.
  struct Case {
    const char *mem, *pct, *mb;
  } cases[] = {
      {"1000", "30", "3300"},
      {"10000", "10", "3600"},
      {"1000", "0", "3600"},
      {"0", "0", "3600"},  // nothing written: the defaults
      {"2147483647", "1", "3600"},
      {"1099511627776", "3", "3600"},  // more than 32 bits from the console
      {"35", "1", "3500"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.mem) + " " + c.pct);
    Result r = Run(11, "memory", "getVmMaxMb", {{"hostMemForVms", c.mem}, {"minVmMemPct", c.pct}},
                   {"vmMaxMb"});
    // The result comes from the two inputs alone, so no message may cross the link.
    EXPECT_TRUE(r.sent.empty());
    EXPECT_EQ(r.status, "done");
    EXPECT_EQ(r.out["vmMaxMb"], c.mb);
  }
}

// The command wait on a stepped clock: a peer that never answers times the
// command out with -41; its answer, when it comes after all, is ignored,
// and the next command is served.
TEST_F(UtilCmds, AnUnansweredRequestTimesOut) {
  orksim::DiskModelOptions silent;
  silent.silent.insert("PUI_GetDiskInfo3");
  {
    // The clock lives just in this block, so the waits after it are not run on stepped time. The
    // steps let the command reach its limit without the test having to wait that long.
    FakeClock clock;
    clock.SetStep(15000);
    Result r = Run(11, "disk", "getDiskInfo", {{"file", "/vms/demo/demo.vmdk"}}, {"hostif"}, silent);
    EXPECT_EQ(r.status, "error");
    EXPECT_EQ(r.errCode, "-41");
    EXPECT_EQ(r.errMsg, "Operation timed out");
    EXPECT_EQ(r.out["hostif"], "<unset>");
  }
  // The next Run replaces element_, and the last two checks need the element of the command that
  // timed out.
  std::string timedOut = element_;
  // The late answer names the same file as the request that timed out, so it cannot be told apart
  // by its file name; it has to be dropped because no command is waiting for it any more.
  b.Send("Gui_GetDiskInfoDone2",
         {Value::Str(std::string("/vms/demo/demo.vmdk")), Value::Int(1), Value::Int(8), Value::Int(3),
          Value::Int(0), Value::Str(std::string("scsi")), Value::Int(0), Value::Str(std::string()),
          Value::Int(0), Value::Int(4), Value::Str(std::string()), Value::Str(std::string()),
          Value::Int(0)});
  // Messages are served in order: once a later call is answered, the late
  // answer has been handled.
  std::vector<Value> reply;
  ASSERT_TRUE(b.AwaitReply(b.Send("IPCTest_ReturnInt", {Value::Int(7)}), &reply));
  // This command needs no answer from the peer, so it shows that the timeout left nothing behind
  // that blocks later commands: 100 / 100 * 100 gives 100.
  Result next = Run(11, "memory", "getVmMaxMb", {{"hostMemForVms", "100"}, {"minVmMemPct", "100"}},
                    {"vmMaxMb"});
  EXPECT_EQ(next.out["vmMaxMb"], "100");
  // Read after the later call was answered, and not straight after the send; otherwise the outputs
  // could be unset merely because the late answer had not been handled yet.
  EXPECT_EQ(Node(timedOut + "op/getDiskInfo/out/hostif"), "<unset>");
  EXPECT_EQ(Node(timedOut + "op/getDiskInfo/out/capacity"), "<unset>");
}

}  // namespace
