// The configuration client over a real descriptor pair: every operation
// against a raw peer that decodes what it was sent with the independent
// codec and answers from a small configuration of its own; the caller's
// default when no answer comes (peer gone, timed out, malformed reply); and
// the bit-list and version readers on the peer's values.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ipc/ipcthread.h"
#include "ipc_fixture.h"
#include "ipcwire.h"
#include "runtime/config.h"

namespace {

using ipcwire::Frame;
using ipcwire::Value;

// One received request as the peer decoded it.
struct Asked {
  int number;
  // In signature order: selector, name, then the default or the value to set. Message 433 differs,
  // with the default first and the name second.
  std::vector<Value> args;
};

class ConfigClient : public ::testing::Test {
 protected:
  void SetUp() override {
    link = process.Connect("ORK", 1, 0x10000);
    ASSERT_NE(link, nullptr);
    for (int n = 430; n <= 448; n++) {
      // 445 gets no answer because it is one-way, and its test takes the frame from the peer
      // itself. 446 is left out of Serve as well.
      if (n == 445 || n == 446) continue;
      link->peer->SetAnswer(n, [this, n](const Frame &f) { return Serve(n, f); });
    }
  }

  // Answers like a configuration owner: the stored value, else the default
  // the request carried.
  std::optional<std::string> Serve(int n, const Frame &f) {
    std::vector<Value> a;
    std::string why;
    // The request is decoded by the table's own signature for n. EXPECT is used since googletest's
    // ASSERT macros return without a value, which a function returning one cannot do.
    EXPECT_TRUE(ipcwire::Decode(ipcwire::Split(ipcwire::FindRow(n)->signature).args, f.payload,
                                &a, &why))
        << n << ": " << why;
    // Recorded before answering, so the order in asked is the order of the calls.
    asked.push_back({n, a});
    // Looks up the name found at argument i, taking a null name as "". An empty result means the
    // key is absent, which differs from a key stored as "".
    auto stored = [&](size_t i) -> std::optional<std::string> {
      auto it = values.find(a[i].s.value_or(""));
      if (it == values.end()) return std::nullopt;
      return it->second;
    };
    switch (n) {
      case 430:
      case 431: {
        auto v = stored(1);
        // When the key is absent and the caller's default was null, the reply is a null string,
        // not an empty one.
        return ReplyOf(n, {Value::Str(v ? v : a[2].s)});
      }
      case 432:
        return ReplyOf(n, {Value::Str(stored(1))});
      case 433: {
        auto v = stored(1);
        return ReplyOf(n, {Value::Str(v ? v : a[0].s)});
      }
      case 434:
      case 435: {
        auto v = stored(1);
        return ReplyOf(n, {Value::Int(v ? atoi(v->c_str()) : static_cast<int32_t>(a[2].i))});
      }
      case 436: {
        auto v = stored(1);
        // Only the exact text "TRUE" counts as true. The sets store a bool as "1", so a bool that
        // was set through this peer does not read back as true.
        return ReplyOf(n, {Value::Bool(v ? *v == "TRUE" : a[2].i != 0)});
      }
      case 437: {
        auto v = stored(1);
        return ReplyOf(n, {Value::Double(v ? atof(v->c_str()) : a[2].f)});
      }
      case 438:
        return ReplyOf(n, {Value::Bool(!stored(1).has_value())});
      case 447:
      case 448:
        return ReplyOf(n, {Value::Bool(true)});
      default:  // the sets: store and say nothing
        // Everything is kept as text: true becomes "1", 2.5 becomes "2.500000" by std::to_string,
        // and a null string becomes "<null>".
        values[a[1].s.value_or("")] = a[2].type == 's'   ? a[2].s.value_or("<null>")
                                      : a[2].type == 'f' ? std::to_string(a[2].f)
                                                         : std::to_string(a[2].i);
        // An empty payload is still a reply and ends the caller's wait; returning no value at all,
        // as the time-out test does, sends nothing.
        return ReplyOf(n, {});
    }
  }

  IPCProcess process;
  IPCLink *link = nullptr;
  std::map<std::string, std::string> values;
  std::vector<Asked> asked;
};

// Frees the string the read handed over and turns null into "<null>", because a std::string cannot
// be built from a null pointer and the tests have to tell null from "".
std::string Take(char *text) {
  std::string s = text != nullptr ? text : "<null>";
  free(text);
  return s;
}

TEST_F(ConfigClient, ReadsSendSelectorNameAndDefaultAndReturnTheAnswer) {
  values = {{"ethernet0.present", "TRUE"}, {"memsize", "256"}, {"guestOS", "winXPPro"},
            {"scale", "1.5"}, {"log.fileName", "/vm/x.log"}, {"tri", "-1"}};
  EXPECT_EQ(Take(Config_GetString("dflt", "guest%s", "OS")), "winXPPro");
  EXPECT_EQ(Take(Config_GetString("dflt", "missing")), "dflt");
  EXPECT_EQ(Take(Config_GetString(nullptr, "missing")), "<null>");
  EXPECT_EQ(Take(Config_GetAny("x", "memsize")), "256");
  EXPECT_EQ(Take(Config_GetAsString("memsize")), "256");
  EXPECT_EQ(Take(Config_GetPathName("/d", "log.%s", "fileName")), "/vm/x.log");
  EXPECT_EQ(Config_GetLong(5, "memsize"), 256);
  EXPECT_EQ(Config_GetLong(5, "missing"), 5);
  EXPECT_EQ(Config_GetTriState(0, "tri"), -1);
  EXPECT_TRUE(Config_GetBool(false, "ethernet%d.present", 0));
  EXPECT_TRUE(Config_GetBool(true, "missing"));
  EXPECT_DOUBLE_EQ(Config_GetDouble(0.25, "scale"), 1.5);
  EXPECT_DOUBLE_EQ(Config_GetDouble(0.25, "missing"), 0.25);
  EXPECT_TRUE(Config_NotSet("missing"));
  EXPECT_FALSE(Config_NotSet("memsize"));
  EXPECT_TRUE(Config_FileIsPresent());
  EXPECT_TRUE(Config_FileIsWritable());

  // Fifteen reads are described by rows below and the two file queries follow at 15 and 16. The
  // assertion stops the test before a shorter list is indexed.
  ASSERT_EQ(asked.size(), 17u);
  // (message, selector or -1 where none is sent, name, default as text)
  struct Row {
    int number;
    int selector;
    const char *name;
    const char *sent;
  };
  // In the order of the calls above. Defaults are written as text: false is "0", 0.25 is
  // "0.250000", and nullptr marks a null default or a request that carries none.
  const Row rows[] = {
      {430, 11, "guestOS", "dflt"},   {430, 11, "missing", "dflt"},
      {430, 11, "missing", nullptr},  {431, 11, "memsize", "x"},
      {432, 11, "memsize", nullptr},  {433, -1, "log.fileName", "/d"},
      {434, 11, "memsize", "5"},      {434, 11, "missing", "5"},
      {435, 11, "tri", "0"},          {436, 11, "ethernet0.present", "0"},
      {436, 11, "missing", "1"},      {437, 11, "scale", "0.250000"},
      {437, 11, "missing", "0.250000"}, {438, 11, "missing", nullptr},
      {438, 11, "memsize", nullptr},
  };
  for (size_t i = 0; i < std::size(rows); i++) {
    const Row &r = rows[i];
    const Asked &a = asked[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(a.number, r.number);
    // The -1 marks message 433, which has no selector and whose first two arguments are the
    // default and the name.
    if (r.selector < 0) {
      EXPECT_EQ(a.args[1].s, r.name);
      EXPECT_EQ(a.args[0].s, std::optional<std::string>(r.sent));
      continue;
    }
    EXPECT_EQ(a.args[0].i, r.selector);
    EXPECT_EQ(a.args[1].s, r.name);
    // A request of only selector and name has no default to compare.
    if (a.args.size() < 3) continue;
    const Value &d = a.args[2];
    std::optional<std::string> text = d.type == 's'   ? d.s
                                      : d.type == 'f' ? std::to_string(d.f)
                                                      : std::to_string(d.i);
    EXPECT_EQ(text, r.sent ? std::optional<std::string>(r.sent) : std::nullopt);
  }
  EXPECT_EQ(asked[15].number, 447);
  EXPECT_EQ(asked[16].number, 448);
}

// A missing key gives null, false or 0. The requests still have a third argument, null or 0, so
// the peer's usual fallback yields those values.
TEST_F(ConfigClient, TheNoDefaultReadsSendSelector15) {
  values = {{"a", "text"}};
  EXPECT_EQ(Take(Config_GetStringNoDefault("a")), "text");
  EXPECT_EQ(Take(Config_GetStringNoDefault("b")), "<null>");
  EXPECT_FALSE(Config_GetBoolNoDefault("b"));
  EXPECT_EQ(Config_GetLongNoDefault("b"), 0);
  ASSERT_EQ(asked.size(), 4u);
  for (const Asked &a : asked) EXPECT_EQ(a.args[0].i, 15);
  EXPECT_EQ(asked[1].args[2].s, std::nullopt);
  EXPECT_EQ(asked[2].args[2].i, 0);
  EXPECT_EQ(asked[3].args[2].i, 0);
}

TEST_F(ConfigClient, EachSetIsOneCallWithSelectorNameAndValue) {
  Config_SetString("winXPPro", "guest%s", "OS");
  Config_SetAny("0x10", "raw");
  Config_SetLong(-7, "memsize");
  Config_SetTriState(1, "tri");
  Config_SetBool(true, "ide0:0.present");
  Config_SetDouble(2.5, "scale");
  std::vector<int> numbers;
  for (const Asked &a : asked) {
    numbers.push_back(a.number);
    EXPECT_EQ(a.args[0].i, 11);
  }
  EXPECT_EQ(numbers, (std::vector<int>{439, 440, 441, 442, 443, 444}));
  // Comparing the whole map also shows that no set wrote a second key, and that "guest%s" was
  // expanded before it was sent.
  EXPECT_EQ(values, (std::map<std::string, std::string>{{"guestOS", "winXPPro"},
                                                        {"raw", "0x10"},
                                                        {"memsize", "-7"},
                                                        {"tri", "1"},
                                                        {"ide0:0.present", "1"},
                                                        {"scale", "2.500000"}}));
}

TEST_F(ConfigClient, MarkModifiedIsOneWay) {
  Config_MarkModified("ethernet%d.address", 1);
  Frame f;
  ASSERT_TRUE(link->peer->ExpectNumber(445, 20000, &f));
  std::vector<Value> v;
  // The payload is the expanded name alone, without a selector.
  ASSERT_TRUE(ipcwire::Decode(">s", f.payload, &v));
  EXPECT_EQ(v[0].s, "ethernet1.address");
}

// Whatever ends the wait without an answer, every read gives the caller's
// default.
void ExpectDefaults() {
  // Called once the link is already down. The defaults differ from what an empty answer would
  // give, and bool is tried both ways, so zero values cannot pass for the caller's defaults.
  EXPECT_EQ(Take(Config_GetString("dflt", "k")), "dflt");
  EXPECT_EQ(Take(Config_GetAny("dflt", "k")), "dflt");
  EXPECT_EQ(Config_GetLong(5, "k"), 5);
  EXPECT_EQ(Config_GetTriState(-1, "k"), -1);
  EXPECT_TRUE(Config_GetBool(true, "k"));
  EXPECT_FALSE(Config_GetBool(false, "k"));
  EXPECT_DOUBLE_EQ(Config_GetDouble(0.5, "k"), 0.5);
  EXPECT_EQ(Config_GetBitList(6, "k"), 6);
  // The comparison falls back to version "1", so comparing with "1" gives 0.
  EXPECT_EQ(Config_CompareVersion("1"), 0);
  EXPECT_EQ(Take(Config_GetAsString("k")), "<null>");
  EXPECT_TRUE(Config_NotSet("k"));
  EXPECT_FALSE(Config_FileIsPresent());
}

TEST_F(ConfigClient, AMalformedAnswerGivesTheDefault) {
  // Every answer decodes as garbage: a reply one byte long.
  for (int n = 430; n <= 448; n++) {
    // One byte is too short for the four of an int. The first such answer costs the peer its link,
    // and the reads in ExpectDefaults then run without a peer.
    link->peer->SetAnswer(n, [](const Frame &) { return std::string("\x07", 1); });
  }
  EXPECT_EQ(Config_GetLong(5, "k"), 5);
  EXPECT_TRUE(link->disconnected);
  ExpectDefaults();
}

TEST_F(ConfigClient, APeerThatGoesAwayMidCallGivesTheDefault) {
  // The peer closes while the call is already waiting, and the empty optional means no reply
  // precedes the close.
  link->peer->SetAnswer(434, [this](const Frame &) {
    link->peer->Close();
    return std::optional<std::string>();
  });
  EXPECT_EQ(Config_GetLong(42, "memsize"), 42);
  EXPECT_TRUE(link->disconnected);
  Config_SetLong(1, "memsize");  // dropped, not fatal
  ExpectDefaults();
}

TEST_F(ConfigClient, ATimedOutCallGivesTheDefault) {
  for (int n = 430; n <= 448; n++) {
    link->peer->SetAnswer(n, [](const Frame &) { return std::optional<std::string>(); });
  }
  // Shortened so that the first read gives up soon. That time-out disconnects the peer, so the
  // reads in ExpectDefaults need not wait one after another.
  IPC_SetCallTimeout(link->thread, 200 * 1000);
  EXPECT_EQ(Take(Config_GetPathName("/default/path", "log.fileName")), "/default/path");
  EXPECT_TRUE(link->disconnected);
  ExpectDefaults();
}

TEST_F(ConfigClient, BitListReadsThePeersValue) {
  // (stored value or none, default, expected bits)
  struct Row {
    std::optional<std::string> value;
    int32_t dflt;
    uint32_t bits;
  };
  // Each listed number sets that bit: "0,3,31" is 1 + 8 + 2147483648 = 2147483657. Numbers follow
  // C prefixes, so "0x10" is bit 16 and "010" is bit 8, or 256. An empty item counts as 0, which
  // makes "" give 1 and "1," give 3. One bad item discards the whole list: "2,x" yields the
  // default 6, not 4.
  const Row rows[] = {
      {std::nullopt, 6, 6},         {"default", 6, 6},      {"all", 6, 0xffffffffu},
      {"0,3,31", 6, 2147483657u},   {"32", 6, 6},           {"1;2", 6, 6},
      {"0x10", 6, 65536},           {"", 6, 1},             {"010", 6, 256},
      {"1,", 6, 3},                 {"2,x", 6, 6},          {"-1", 6, 6},
      {"99999999999999999999", 6, 6}, {"Default", 6, 6},    {"5 ,6", 6, 6},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.value.value_or("<none>"));
    values.clear();
    if (r.value) values["usb.quirks"] = *r.value;
    asked.clear();
    // The cast lets "all", which is -1 as a signed number, compare with 0xffffffff.
    EXPECT_EQ(static_cast<uint32_t>(Config_GetBitList(r.dflt, "usb.quirks")), r.bits);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].number, 430);
    // The caller's number is not sent. The request carries the word "default", and when that comes
    // back for an absent key the reader returns the caller's number.
    EXPECT_EQ(asked[0].args[2].s, "default");
  }
}

TEST_F(ConfigClient, CompareVersionReadsConfigVersion) {
  EXPECT_EQ(Config_CompareVersion("1"), 0);  // absent: "1"
  values["config.version"] = "7";
  // The result is the stored version's side of the comparison: "7" equals "7.0.0" since missing
  // parts count as zero, is below "8" (-1) and above "6.9" (1).
  EXPECT_EQ(Config_CompareVersion("7.0.0"), 0);
  EXPECT_EQ(Config_CompareVersion("8"), -1);
  EXPECT_EQ(Config_CompareVersion("6.9"), 1);
  EXPECT_EQ(asked.back().args[1].s, "config.version");
  EXPECT_EQ(asked.back().args[2].s, "1");
}

}  // namespace
