#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "misc/textline.h"
#include "support/tempdir.h"

namespace {

class TextLineTest : public testing::Test {
 protected:
  // Writes bytes to the file and reads every line back: (result, text) pairs,
  // ending with the first result that is not a line.
  std::vector<std::pair<int, std::string>> ReadAll(const std::string &bytes) {
    EXPECT_TRUE(WriteFileBytes(path_, bytes));
    FILE *f = fopen(path_.c_str(), "rb");
    std::vector<std::pair<int, std::string>> out;
    for (;;) {
      char *line = nullptr;
      size_t len = 0;
      int r = File_ReadTextLine(f, &line, &len);
      if (r != FILE_READLINE_LINE) {
        out.emplace_back(r, "");
        break;
      }
      EXPECT_EQ(line[len], '\0');
      out.emplace_back(r, std::string(line, len));
      free(line);
    }
    fclose(f);
    return out;
  }

  TempDir tmp_;
  const std::string path_ = tmp_.Path("lines");
};

TEST_F(TextLineTest, LineEndsTable) {
  using R = std::vector<std::pair<int, std::string>>;
  const int L = FILE_READLINE_LINE;
  const int E = FILE_READLINE_EOF;
  struct Case {
    std::string bytes;
    R lines;
  };
  const Case cases[] = {
      {"", {{E, ""}}},
      {"\n", {{L, ""}, {E, ""}}},
      {"a\r\n", {{L, "a"}, {E, ""}}},
      {"a\r", {{L, "a\r"}, {E, ""}}},            // a lone CR stays
      {"\r\n", {{L, ""}, {E, ""}}},
      {"one\ntwo", {{L, "one"}, {L, "two"}, {E, ""}}},  // last line without "\n"
      {"x\ry\n", {{L, "x\ry"}, {E, ""}}},
      {std::string("a\0b\n", 4), {{L, std::string("a\0b", 3)}, {E, ""}}},
      {std::string("\0\0\n\0", 4), {{L, std::string("\0\0", 2)}, {L, std::string("\0", 1)}, {E, ""}}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(ReadAll(c.bytes), c.lines) << testing::PrintToString(c.bytes);
  }
}

TEST_F(TextLineTest, VeryLongLinesAreReturnedWhole) {
  std::string longLine(100000, 'q');
  longLine[5000] = '\xff';  // the fill byte inside a line changes nothing
  auto lines = ReadAll(longLine + "\n" + longLine);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].second, longLine);
  EXPECT_EQ(lines[1].second, longLine);
  EXPECT_EQ(lines[2].first, FILE_READLINE_EOF);
}

TEST_F(TextLineTest, EndOfFileIsNotMistakenForAnError) {
  // A stale errno from an earlier call must not turn end of file into an
  // error.
  auto f = fopen("/dev/null", "r");
  ASSERT_NE(f, nullptr);
  errno = ENOENT;
  char *line = nullptr;
  EXPECT_EQ(File_ReadTextLine(f, &line, nullptr), FILE_READLINE_EOF);
  fclose(f);
}

TEST_F(TextLineTest, ReadErrorIsReportedWithErrno) {
  // A directory opens for reading but every read fails with EISDIR.
  FILE *f = fopen(tmp_.path().c_str(), "r");
  ASSERT_NE(f, nullptr);
  char *line = nullptr;
  errno = 0;
  EXPECT_EQ(File_ReadTextLine(f, &line, nullptr), FILE_READLINE_ERROR);
  EXPECT_EQ(errno, EISDIR);
  fclose(f);

  // A write-only stream cannot be read either.
  f = fopen(path_.c_str(), "w");
  ASSERT_NE(f, nullptr);
  errno = 0;
  EXPECT_EQ(File_ReadTextLine(f, &line, nullptr), FILE_READLINE_ERROR);
  EXPECT_NE(errno, 0);
  fclose(f);
}

TEST_F(TextLineTest, LinesFromAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const char text[] = "first\r\nsecond\nthird";
  ASSERT_EQ(write(fds[1], text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
  close(fds[1]);
  FILE *f = fdopen(fds[0], "r");
  std::vector<std::string> got;
  char *line;
  size_t len;
  int r;
  while ((r = File_ReadTextLine(f, &line, &len)) == FILE_READLINE_LINE) {
    got.emplace_back(line, len);
    free(line);
  }
  EXPECT_EQ(r, FILE_READLINE_EOF);
  EXPECT_EQ(got, (std::vector<std::string>{"first", "second", "third"}));
  fclose(f);
}

}  // namespace
