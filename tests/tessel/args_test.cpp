// The bridge's small pure pieces as tables: the database-argument parser,
// the command-line options that do not end the process, the status-message
// element paths, the peer's button lists, and the handler table checked
// against the IPC message table.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

#include "ipc/ipcmsgrows.h"
#include "tessel/db.h"
#include "tessel/dialog.h"
#include "tessel/entry.h"
#include "tessel/handlertable.h"
#include "tessel/peerstate.h"
#include "vmcfg/vmdbvmcfgid.h"

namespace {

// Runs the bridge's argument and table helpers on literal inputs and compares what they return or
// store. Most tests loop over rows of input and expected result and name the failing row. The
// database-argument and option parsers keep their results in process-wide state read through
// accessors without arguments, so their tests reset it before parsing. The handler table is
// instead checked row by row against kIPCMessageRows through MessageRow.
struct FindCase {
  const char *text;
  const char *key;
  int result;
  const char *value;
};

// A key counts only at the start of the text or right after a semicolon, so the vm= inside
// hostName=vm=abc is absent. An empty value is still found, and a repeated key is a duplicate even
// when both values agree.
TEST(FindArg, MatchesWholeKeysAtTheStartOfAPair) {
  const FindCase cases[] = {
      {"vm=abc;hostUUID=u", "vm=", TESSEL_ARG_FOUND, "abc"},
      {"hostUUID=u;vm=abc", "vm=", TESSEL_ARG_FOUND, "abc"},
      {"hostName=vm=abc;hostUUID=u", "vm=", TESSEL_ARG_ABSENT, ""},
      {"xvm=abc", "vm=", TESSEL_ARG_ABSENT, ""},
      {"vm=;hostUUID=u", "vm=", TESSEL_ARG_FOUND, ""},
      {"vmdbPipeHandle=5;", "vmdbPipeHandle=", TESSEL_ARG_FOUND, "5"},
      {"vm=a;vm=a", "vm=", TESSEL_ARG_DUPLICATE, ""},
      {"", "vm=", TESSEL_ARG_ABSENT, ""},
      {";;", "vm=", TESSEL_ARG_ABSENT, ""},
  };
  for (const FindCase &c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.key);
    char buf[TESSEL_ARG_SIZE] = "";
    size_t size = sizeof buf;
    EXPECT_EQ(TesselFindArg(c.text, c.key, buf, &size), c.result);
    if (c.result == TESSEL_ARG_FOUND) {
      EXPECT_STREQ(buf, c.value);
    }
  }
}

TEST(FindArg, ReportsTheSizeATooLongValueNeeds) {
  std::string text = "hostUUID=" + std::string(300, 'x');
  char buf[TESSEL_ARG_SIZE];
  size_t size = sizeof buf;
  EXPECT_EQ(TesselFindArg(text.c_str(), "hostUUID=", buf, &size), TESSEL_ARG_TOO_LONG);
  // For a value that does not fit, size comes back as the room needed with the terminating NUL:
  // 300 characters give 301.
  EXPECT_EQ(size, 301u);
}

struct ParseCase {
  const char *text;
  bool ok;
  const char *vmPath;
  const char *hostName;
  int pipe;
};

// hostUUID and vmdbPipeHandle are required, vm and hostName optional. The pipe number takes C
// prefixes, so 0x10 is 16 and 010 is 8; trailing text (5a) or a number too large for an int
// (99999999999) fails the whole parse.
TEST(ParseVmdbArgs, FillsThePathsAndThePipe) {
  char hostPath[VMDB_PATH_BUF_SIZE];
  VmdbVmCfg_HostPath("u-1", hostPath);
  const ParseCase cases[] = {
      {"vm=0123456789abcdef;hostUUID=u-1;hostName=h;vmdbPipeHandle=7", true,
       "/vm/#0123456789abcdef/", "h", 7},
      {"hostUUID=u-1;vmdbPipeHandle=0x10", true, "", "", 16},
      {"vmdbPipeHandle=010;hostUUID=u-1", true, "", "", 8},
      {"hostName=vm=0123456789abcdef;hostUUID=u-1;vmdbPipeHandle=3", true, "",
       "vm=0123456789abcdef", 3},
      {"hostUUID=u-1;vmdbPipeHandle=5a", false, "", "", -1},
      {"hostUUID=u-1;vmdbPipeHandle=99999999999", false, "", "", -1},
      {"vm=0123456789abcdeg;hostUUID=u-1;vmdbPipeHandle=7", false, "", "", -1},
      {"vm=../0123456789ab;hostUUID=u-1;vmdbPipeHandle=7", false, "", "", -1},
      {"vmdbPipeHandle=7", false, "", "", -1},
      {"hostUUID=u-1", false, "", "", -1},
  };
  for (const ParseCase &c : cases) {
    SCOPED_TRACE(c.text);
    TesselDb_Reset();
    ASSERT_EQ(TesselParseVmdbArgs(c.text), c.ok);
    if (!c.ok) continue;
    EXPECT_STREQ(TesselVmPath(), c.vmPath);
    EXPECT_STREQ(TesselHostPath(), hostPath);
    EXPECT_STREQ(TesselHostName(), c.hostName);
    EXPECT_EQ(TesselPipeFd(), c.pipe);
    EXPECT_EQ(TesselHasVm(), *c.vmPath != '\0');
  }
}

TEST(ParseOptions, StoresTheValuesAndLeavesTheOtherArguments) {
  TesselOptions_Reset();
  std::vector<std::string> words = {"tessel", "-E",  "ja", "-L",  "x",       "-H", "0x0",
                                    "-I",     "-c",  "/vms/a.cfg", "-@", "vm=0123456789abcdef",
                                    "rest1",  "rest2"};
  std::vector<char *> argv;
  // argv points into the strings of words, so words must neither grow nor change while argv is in
  // use.
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(words.size());
  TesselParseOptions(&argc, argv.data());
  const TesselOptions &o = TesselGetOptions();
  EXPECT_EQ(o.language, "ja");
  EXPECT_EQ(o.lValue, "x");
  EXPECT_EQ(o.ipcFd, 0);
  EXPECT_FALSE(o.ssl);
  EXPECT_EQ(o.cfgPath, "/vms/a.cfg");
  EXPECT_TRUE(o.hasVmdbArgs);
  EXPECT_EQ(o.programName, "tessel");
  // The options and their values use 11 of the 14 words; the rest are moved up, with the null
  // terminator following at argv[3].
  ASSERT_EQ(argc, 3);
  EXPECT_STREQ(argv[1], "rest1");
  EXPECT_STREQ(argv[2], "rest2");
  EXPECT_EQ(argv[3], nullptr);
}

struct StatusCase {
  int32_t id;
  const char *path;
};

// The index is 0x7fffd8f0 minus the id in wrapping 32-bit arithmetic: 16 gives 7fffd8e0 and -1
// gives 7fffd8f1. Id 2147473648 equals the base and gives zero; one more wraps to ffffffff, where
// the falling order ends.
TEST(StatusMsgPath, LargerIdsGetSmallerIndexes) {
  const StatusCase cases[] = {
      {0, "msg/status/#7fffd8f0"},
      {16, "msg/status/#7fffd8e0"},
      {2147473648, "msg/status/#00000000"},
      {2147473649, "msg/status/#ffffffff"},
      {-1, "msg/status/#7fffd8f1"},
  };
  for (const StatusCase &c : cases) {
    char buf[VMDB_PATH_BUF_SIZE];
    TesselStatusMsgPath(c.id, buf);
    EXPECT_STREQ(buf, c.path) << c.id;
  }
}

TEST(PeerButtons, AreTerminatedCappedAndNeverNull) {
  std::vector<const char *> twelve(12, "b");
  twelve[1] = nullptr;
  std::vector<const char *> list = TesselPeerButtons(twelve);
  // Twelve buttons exceed the cap, so TESSEL_MAX_BUTTONS entries stay, plus the null that ends the
  // list. A null label becomes an empty string, since it would otherwise end the list early.
  ASSERT_EQ(list.size(), TESSEL_MAX_BUTTONS + 1);
  EXPECT_STREQ(list[1], "");
  EXPECT_EQ(list.back(), nullptr);
  EXPECT_EQ(TesselPeerButtons({}), std::vector<const char *>{nullptr});
}

const IPCMessageRowData *MessageRow(int number) {
  for (const IPCMessageRowData &r : kIPCMessageRows) {
    if (r.number == number) return &r;
  }
  return nullptr;
}

// Every row names a declared message by its number and name; the peer's
// messages to its user interface have handlers of the bridge's own, the
// protocol's and test messages the library's.
TEST(HandlerTable, AgreesWithTheMessageTable) {
  size_t count = 0;
  const TesselHandlerRow *rows = TesselHandlerTable(&count);
  ASSERT_EQ(count, 109u);
  std::vector<int> seen;
  for (size_t i = 0; i < count; ++i) {
    const TesselHandlerRow &r = rows[i];
    SCOPED_TRACE(r.name);
    const IPCMessageRowData *m = MessageRow(r.number);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->name, r.name);
    // The three pointers are alternative forms of a handler, so a row may set one at most; none
    // set leaves the message to the library.
    int handlers = (r.none != nullptr) + (r.word != nullptr) + (r.text != nullptr);
    EXPECT_LE(handlers, 1);
    bool library = handlers == 0;
    // Holds both ways: below 210 no handler may be set, from 210 up one must be.
    EXPECT_EQ(library, r.number < 210) << "only the protocol's own messages are the library's";
    EXPECT_EQ(std::count(seen.begin(), seen.end(), r.number), 0);
    seen.push_back(r.number);
  }
}

}  // namespace
