/*
 * Covers general helpers: variable and path expansion, directory creation, thread ids, backtraces,
 * token and number parsing, checksums, text shortening and small predicates. Tests that touch HOME
 * or the pending message use the UtilTest fixture, which restores both afterwards; the others are
 * plain tests. Some failures are expected in the log and others as a pending message, and the
 * checks keep the two apart. Many cases are tables, with guard bytes after the output to catch
 * writes past the given size.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "misc/util.h"
#include "runtime/msg.h"
#include "support/log_capture.h"
#include "support/tempdir.h"

namespace {

std::string Take(char *s) {
  std::string r = s ? s : "(null)";
  free(s);
  return r;
}

class UtilTest : public testing::Test {
 protected:
  // hadHome_ is kept apart from the saved text so that TearDown can tell an unset HOME from an
  // empty one. The message reset keeps text left by an earlier test from being taken for this
  // one's.
  void SetUp() override {
    dir_ = tmp_.path();
    const char *home = getenv("HOME");
    savedHome_ = home ? home : "";
    hadHome_ = home != nullptr;
    Msg_Reset(false);
  }
  void TearDown() override {
    if (hadHome_) {
      setenv("HOME", savedHome_.c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    Msg_Reset(false);
  }
  TempDir tmp_;
  std::string dir_;
  std::string savedHome_;
  bool hadHome_ = false;
};

TEST_F(UtilTest, ExpandVarsTable) {
  setenv("HOME", "/home/a", 1);
  // With these gone, $PID and $pid must come from the function itself, and $5 is sure to be
  // undefined.
  unsetenv("PID");
  unsetenv("pid");
  unsetenv("UNSET_H3_VAR");
  unsetenv("5");
  setenv("H3_VAR", "val", 1);
  struct passwd *root = getpwnam("root");
  ASSERT_NE(root, nullptr);
  // Copied at once because getpwnam returns static storage that a later password lookup may
  // overwrite.
  std::string rootHome = root->pw_dir;
  std::string pid = std::to_string(getpid());

  struct Case {
    const char *in;
    std::string out;
    bool warns;  // an undefined variable is logged
  };
  // '~' counts at the start of the text and nowhere else. A name runs over letters, digits and
  // underscores, so "$H3_VARx" asks for a different variable and "$5" for one named "5"; undefined
  // ones become empty. A '$' with no name after it stays.
  const Case cases[] = {
      {"plain/path", "plain/path", false},
      {"", "", false},
      {"~", "/home/a", false},
      {"~/x", "/home/a/x", false},
      {"~root/x", rootHome + "/x", false},
      {"a~b", "a~b", false},
      {"x/~/y", "x/~/y", false},
      {"$HOME/$PID.log", "/home/a/" + pid + ".log", false},
      {"$pid", pid, false},
      {"$H3_VAR-$H3_VAR", "val-val", false},
      {"$H3_VARx", "", true},  // the name runs on over letters
      {"$UNSET_H3_VAR/x", "/x", true},
      {"cost $5", "cost ", true},
      {"${HOME}", "${HOME}", false},  // no brace form
      {"$", "$", false},
      {"a$-b$", "a$-b$", false},
      {"~/$H3_VAR", "/home/a/val", false},
  };
  for (const Case &c : cases) {
    // A new capture for each case keeps one case's warning from counting for the next.
    LogCapture log;
    EXPECT_EQ(Take(Util_ExpandVars(c.in)), c.out) << c.in;
    EXPECT_EQ(log.Contains("not defined in '" + std::string(c.in) + "'"), c.warns) << c.in;
  }
}

TEST_F(UtilTest, ExpandVarsUserFallsBackToThePasswordEntry) {
  const char *user = getenv("USER");
  // The value is copied before unsetenv, after which the pointer from getenv should not be read.
  // Below, user just tells whether there was a value.
  std::string saved = user ? user : "";
  unsetenv("USER");
  struct passwd *pw = getpwuid(getuid());
  std::string expected = pw ? pw->pw_name : "unknown";
  EXPECT_EQ(Take(Util_ExpandVars("$USER")), expected);
  EXPECT_EQ(Take(Util_ExpandVars("$user")), expected);
  if (user) {
    setenv("USER", saved.c_str(), 1);
  }
}

TEST_F(UtilTest, ExpandVarsFailuresLeaveAPendingMessage) {
  std::string hundred(100, '$');  // each lone '$' is a chunk of its own
  EXPECT_EQ(Take(Util_ExpandVars(hundred.c_str())), hundred);
  // One hundred chunks are accepted above; the 101st makes the call fail.
  EXPECT_EQ(Util_ExpandVars((hundred + "$").c_str()), nullptr);
  EXPECT_NE(strstr(Msg_PendingText(), "has too many chunks"), nullptr);
  Msg_Reset(false);

  EXPECT_EQ(Util_ExpandVars("~no_such_user_h3/x"), nullptr);
  EXPECT_NE(strstr(Msg_PendingText(), "Could not get information for user 'no_such_user_h3'"),
            nullptr);
  Msg_Reset(false);

  unsetenv("HOME");
  EXPECT_EQ(Util_ExpandVars("~/x"), nullptr);
  EXPECT_NE(strstr(Msg_PendingText(), "Could not get $HOME."), nullptr);
  EXPECT_EQ(Util_GetHomeDir(""), nullptr);
}

TEST_F(UtilTest, CanonicalPathResolvesLinksAndDots) {
  std::string real = dir_ + "/real";
  ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
  ASSERT_EQ(symlink(real.c_str(), (dir_ + "/link").c_str()), 0);
  // The temporary directory's own path may contain links, so the expected value is resolved too.
  char *canonDir = realpath(dir_.c_str(), nullptr);
  EXPECT_EQ(Take(Util_CanonicalPath((dir_ + "/link/../link/./").c_str())),
            std::string(canonDir) + "/real");
  free(canonDir);

  LogCapture log;
  EXPECT_EQ(Util_CanonicalPath((dir_ + "/missing").c_str()), nullptr);
  EXPECT_TRUE(log.Contains("Could not get canonical path for " + dir_ + "/missing: "));
}

TEST_F(UtilTest, MakeSureDirExists) {
  std::string fresh = dir_ + "/fresh";
  EXPECT_TRUE(Util_MakeSureDirExists(fresh.c_str(), 0700));
  struct stat st;
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(Util_MakeSureDirExists(fresh.c_str(), 0700));  // already there
  EXPECT_FALSE(Msg_HasPendingText());

  std::string file = dir_ + "/file";
  close(open(file.c_str(), O_CREAT | O_WRONLY, 0600));
  EXPECT_FALSE(Util_MakeSureDirExists(file.c_str(), 0700));
  EXPECT_NE(strstr(Msg_PendingText(), "exists, but it is not a directory"), nullptr);
  Msg_Reset(false);

  // A missing parent is an error: the call creates the last directory, not the path leading to it.
  EXPECT_FALSE(Util_MakeSureDirExists((dir_ + "/no/parent").c_str(), 0700));
  EXPECT_NE(strstr(Msg_PendingText(), "Cannot create directory"), nullptr);
  Msg_Reset(false);

  setenv("HOME", dir_.c_str(), 1);
  EXPECT_TRUE(Util_MakeSureDirExists("~/viahome", 0755));
  EXPECT_EQ(stat((dir_ + "/viahome").c_str(), &st), 0);
}

TEST(Util, CurrentTidIsTheKernelThreadId) {
  EXPECT_EQ(Util_CurrentTid(), static_cast<pid_t>(syscall(SYS_gettid)));
  EXPECT_EQ(Util_CurrentTid(), getpid());  // the main thread
  pid_t inThread = 0;
  pid_t kernel = 0;
  // A value cached for the whole process would give the main thread's id here. The results are
  // read after join, so the two threads don't race on them.
  std::thread t([&] {
    inThread = Util_CurrentTid();
    kernel = static_cast<pid_t>(syscall(SYS_gettid));
  });
  t.join();
  EXPECT_EQ(inThread, kernel);
  EXPECT_NE(inThread, getpid());
}

// Builds a known number of real stack frames before logging. If the calls were inlined, the frames
// would merge and the lower bound in the test below would fail.
__attribute__((noinline)) void NestedBacktrace(int depth, int bugNr) {
  if (depth > 0) {
    NestedBacktrace(depth - 1, bugNr);
    asm volatile("" ::: "memory");  // keep the recursion from becoming a loop
    return;
  }
  Util_LogBacktrace(bugNr);
}

TEST(Util, LogBacktraceLineFormatAndBounds) {
  LogCapture log;
  NestedBacktrace(5, 0);
  std::vector<std::string> lines = log.Texts();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Backtrace:\n");
  std::regex line("Backtrace\\[(\\d+)\\] 0x[0-9a-f]+ eip 0x[0-9a-f]+ \n");
  size_t frames = 0;
  for (size_t i = 1; i < lines.size(); i++) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, line)) << lines[i];
    // Frame numbers start at 0 but the first line is the heading, hence i - 1.
    EXPECT_EQ(std::stoul(m[1]), i - 1);
    frames++;
  }
  // The five nested frames are walked; the walk stays within 256 lines.
  EXPECT_GE(frames, 5u);
  EXPECT_LE(frames, 256u);

  log.Clear();
  NestedBacktrace(0, 4242);
  ASSERT_FALSE(log.Texts().empty());
  EXPECT_EQ(log.Texts()[0], "Backtrace for bugNr=4242\n");
}

TEST(Util, StripRcsKeywordTable) {
  struct Case {
    const char *in;
    size_t size;
    const char *out;
  };
  // The keyword's opening goes with the blanks after it, and the closing '$' with the blanks
  // before it: "release $Name:  b 7  $ done" keeps "release ", "b 7" and " done". Without a
  // closing '$' the value runs to the end. A size of 5 leaves four characters and the terminator.
  const Case cases[] = {
      {"$Name: build-42 $", 64, "build-42"},
      {"$Name:build-42$", 64, "build-42"},
      {"release $Name:  b 7  $ done", 64, "release b 7 done"},
      {"no keyword", 64, "no keyword"},
      {"cost $5 and $Nam", 64, "cost $5 and $Nam"},
      {"$Name: unterminated", 64, "unterminated"},
      {"$Name: build-42 $", 5, "buil"},  // bounded by the output size
      {"abcdef", 4, "abc"},
      {"abcdef", 1, ""},
  };
  for (const Case &c : cases) {
    char out[64];
    memset(out, '#', sizeof out);
    Util_StripRcsKeyword(c.in, out, c.size);
    EXPECT_STREQ(out, c.out) << c.in << " / " << c.size;
    // At size 64 the byte after the output would lie outside the array, so it is checked for
    // smaller sizes only.
    if (c.size < sizeof out) {
      EXPECT_EQ(out[c.size], '#') << "wrote past the given size";
    }
  }
}

TEST(Util, TokensAndIntegers) {
  int index = 0;
  const char *text = "  a, b";
  EXPECT_EQ(Take(Util_NextToken(&index, text, ", ")), "a");
  // The index stops on the delimiter after "a"; the next call skips the delimiters before its
  // token.
  EXPECT_EQ(index, 3);
  EXPECT_EQ(Take(Util_NextToken(&index, text, ", ")), "b");
  EXPECT_EQ(Util_NextToken(&index, text, ", "), nullptr);

  index = 0;
  bool ok = false;
  const char *nums = "0x10 012 9z";
  EXPECT_EQ(Util_NextTokenInt(&ok, &index, nums, " "), 16);
  EXPECT_TRUE(ok);
  // "012" is read as octal, which gives 10.
  EXPECT_EQ(Util_NextTokenInt(&ok, &index, nums, " "), 10);
  EXPECT_TRUE(ok);
  // A token with trailing junk yields its leading number but clears ok. The index still moves past
  // it, so the next call finds no token and returns 0.
  EXPECT_EQ(Util_NextTokenInt(&ok, &index, nums, " "), 9);
  EXPECT_FALSE(ok);
  EXPECT_EQ(Util_NextTokenInt(&ok, &index, nums, " "), 0);
  EXPECT_FALSE(ok);

  struct Case {
    const char *in;
    int value;
    bool ok;
  };
  const Case cases[] = {
      {"42", 42, true},         {"-5", -5, true},   {"0x1F", 31, true},
      {"010", 8, true},         {"0", 0, true},     {"12abc", 12, false},
      {"", 0, false},           {"abc", 0, false},  {"99999999999", 0, false},
      {"2147483647", INT32_MAX, true},
  };
  for (const Case &c : cases) {
    // Starting from the opposite of the expected flag shows that the call sets it on success and
    // on failure.
    bool good = !c.ok;
    int v = Util_StrToInt(&good, c.in);
    EXPECT_EQ(good, c.ok) << c.in;
    // For failures listed with value 0 the returned number is not checked, just the flag.
    if (c.ok || c.value != 0) {
      EXPECT_EQ(v, c.value) << c.in;
    }
  }
}

TEST(Util, Crc32MatchesZlib) {
  // This is the standard check value of CRC-32 for these nine digits.
  EXPECT_EQ(Util_Crc32("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(Util_Crc32("", 0), 0u);

  // zlib is loaded at run time, so the test needs no link dependency on it. Where it is missing,
  // the fixed values above have still been checked.
  void *zlib = dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL);
  if (zlib == nullptr) {
    GTEST_SKIP() << "zlib is not installed";
  }
  using ZCrc = unsigned long (*)(unsigned long, const unsigned char *, unsigned);
  auto zcrc = reinterpret_cast<ZCrc>(dlsym(zlib, "crc32"));
  ASSERT_NE(zcrc, nullptr);
  std::mt19937 rng(7);
  std::vector<unsigned char> data(5000);
  for (auto &b : data) {
    b = static_cast<unsigned char>(rng());
  }
  // Every length up to a few words, at every alignment, then long runs.
  for (size_t off = 0; off < 8; off++) {
    for (size_t len = 0; len < 40; len++) {
      EXPECT_EQ(Util_Crc32(data.data() + off, len), zcrc(0, data.data() + off, len))
          << off << "+" << len;
    }
  }
  // The longest run ends at 3 + 4992 = 4995, inside the 5000 bytes.
  for (size_t len : {1000u, 4093u, 4992u}) {
    EXPECT_EQ(Util_Crc32(data.data() + 3, len), zcrc(0, data.data() + 3, len)) << len;
  }
  dlclose(zlib);
}

TEST(Util, ShortenTextTable) {
  struct Case {
    const char *in;
    size_t size;
    const char *out;
  };
  // Text shorter than size - 4 is copied whole. Otherwise the result is "..." and the last size -
  // 4 characters: at size 10, "sixsix" has 6, which is not below 6, and 3 + 6 + 1 fills the 10
  // bytes. At size 5 a single character is kept.
  const Case cases[] = {
      {"abcdefghijklmnopqrst", 10, "...opqrst"},  // 20 characters into 10 bytes
      {"short", 10, "short"},
      {"sixsix", 10, "...sixsix"},  // not shorter than size - 4: shortened
      {"abcde", 10, "abcde"},
      {"abcdefghij", 5, "...j"},
      {"abcdefghij", 4, "..."},
      {"abcdefghij", 3, ".."},  // below 4: what fits
      {"abcdefghij", 2, "."},
      {"abcdefghij", 1, ""},
  };
  for (const Case &c : cases) {
    char out[32];
    memset(out, '#', sizeof out);
    Util_ShortenText(out, c.in, c.size);
    EXPECT_STREQ(out, c.out) << c.in << " / " << c.size;
    EXPECT_EQ(out[c.size], '#') << "wrote past the given size";
  }
  char untouched = '#';
  // Size 0 leaves no room even for a terminator, so nothing may be written.
  Util_ShortenText(&untouched, "abc", 0);
  EXPECT_EQ(untouched, '#');
}

TEST(Util, ChecksumsHexAndSmallPredicates) {
  const unsigned char bytes[] = {0x01, 0x02, 0x03, 0x04, 0xA0, 0xB0, 0xC0};
  // Whole words are taken with the lowest byte first. The lines below fix where leftover bytes go:
  // one lands in the top byte, two fill the upper half in order, and with three the first lands on
  // top and the other two in the middle.
  EXPECT_EQ(Util_XorChecksum(bytes, 4), 0x04030201u);
  EXPECT_EQ(Util_XorChecksum(bytes, 5), 0x04030201u ^ 0xA0000000u);
  EXPECT_EQ(Util_XorChecksum(bytes, 6), 0x04030201u ^ 0xB0A00000u);
  EXPECT_EQ(Util_XorChecksum(bytes, 7), 0x04030201u ^ 0xA0C0B000u);
  UtilChecksumPiece pieces[] = {{bytes, 4}, {bytes + 4, 1}};
  // Splitting the same five bytes into 4 and 1 must give the sum of the unsplit run.
  EXPECT_EQ(Util_XorChecksumV(pieces, 2), 0x04030201u ^ 0xA0000000u);

  char hex[10];
  // A byte takes a space and two digits, so three bytes and the terminator fill 3 * 3 + 1 = 10.
  // Size 3 can't hold even one and gives an empty string.
  Util_HexBytes(hex, sizeof hex, bytes + 3, 4);  // room for three
  EXPECT_STREQ(hex, " 04 A0 B0");
  Util_HexBytes(hex, 3, bytes, 4);
  EXPECT_STREQ(hex, "");

  for (uint64_t n : {0ull, 99ull, 200ull, 9900ull, 20000ull, 990000ull, 3000000ull}) {
    EXPECT_TRUE(Util_IsReportableCount(n)) << n;
  }
  // The step grows with the count: 9900 passes above as a multiple of 100, but 10100 is one too
  // and is refused, and so is 1010000, a multiple of 10000.
  for (uint64_t n : {101ull, 10100ull, 1010000ull, 3000001ull}) {
    EXPECT_FALSE(Util_IsReportableCount(n)) << n;
  }
  EXPECT_EQ(Util_NextOddPrime(10), 11u);
  EXPECT_EQ(Util_NextOddPrime(11), 11u);
  // 25 and 27 are odd but not prime, so 24 leads to 29. An odd prime such as 11 is returned
  // unchanged, while 2 moves on to 3.
  EXPECT_EQ(Util_NextOddPrime(24), 29u);
  EXPECT_EQ(Util_NextOddPrime(9), 11u);
  EXPECT_EQ(Util_NextOddPrime(2), 3u);

  EXPECT_TRUE(Util_IsAbsolutePath("/x"));
  EXPECT_FALSE(Util_IsAbsolutePath("x/"));
  EXPECT_FALSE(Util_IsAbsolutePath(nullptr));
  EXPECT_EQ(Util_IsRoot(), geteuid() == 0);
}

TEST(Util, OpenSelfExeKeepsTheEffectiveUser) {
  uid_t before = geteuid();
  int fd = Util_OpenSelfExe();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(geteuid(), before);
  struct stat a;
  struct stat b;
  ASSERT_EQ(fstat(fd, &a), 0);
  ASSERT_EQ(stat("/proc/self/exe", &b), 0);
  // Equal inode numbers show that the descriptor refers to the running executable.
  EXPECT_EQ(a.st_ino, b.st_ino);
  close(fd);
}

TEST(Util, SelectReportsReadiness) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fd_set r;
  FD_ZERO(&r);
  FD_SET(fds[0], &r);
  // A zero timeout makes the call poll, so the empty pipe gives 0 at once instead of blocking.
  struct timeval zero = {0, 0};
  EXPECT_EQ(Util_Select(fds[0] + 1, &r, nullptr, nullptr, &zero), 0);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  // The call that found nothing cleared the set, so the descriptor has to be added again. The
  // timeout is refilled as well, since select may change it.
  FD_SET(fds[0], &r);
  zero = {0, 0};
  EXPECT_EQ(Util_Select(fds[0] + 1, &r, nullptr, nullptr, &zero), 1);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
