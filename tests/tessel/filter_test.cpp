// The listing filter's semantics, one table: plain characters, '?', inner
// stars that may match nothing, the final star that needs a character, and
// the many-star patterns on long names.
#include "tessel/filter.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
  const char *name;
  const char *pattern;
  bool accepted;
};

const Case kCases[] = {
    // No filter or an empty one takes everything, the empty name too.
    {"a.flp", nullptr, true},
    {"", nullptr, true},
    {"", "", true},
    {"anything", "", true},
    // Plain characters: exact and case-sensitive.
    {"a.cfg", "a.cfg", true},
    {"A.cfg", "a.cfg", false},
    {"a.cfg", "a.cf", false},
    {"a.cf", "a.cfg", false},
    {"", "a", false},
    // '?' is exactly one character.
    {"a.flp", "?.flp", true},
    {"ab.flp", "?.flp", false},
    {".flp", "?.flp", false},
    {"?", "?", true},
    // Stars inside the pattern may match nothing or any run.
    {"a.flp", "*.flp", true},
    {"a.flp.bak", "*.flp", false},
    {".flp", "*.flp", true},
    {"ab", "a*b", true},
    {"axxb", "a*b", true},
    {"axxbc", "a*b", false},
    {"abab", "*ab", true},
    {"aXbXc", "a*b*c", true},
    {"acb", "a*b*c", false},
    {"mississippi", "m*iss*ppi", true},
    {"mississippi", "m*iss*ppx", false},
    {"ab", "a**b", true},
    // A final star needs at least one character.
    {"abc", "ab*", true},
    {"ab", "ab*", false},
    {"a", "a*", false},
    {"", "*", false},
    {"x", "*", true},
    {"ab", "a**", true},
    {"a", "a**", false},
    {"ab", "*b*", false},
    {"abc", "*b*", true},
    {"", "**", false},
    {"a", "**", true},
    {"a.cfg", "*.cfg*", false},
    {"a.cfg~", "*.cfg*", true},
    {"a", "?*", false},
    {"ab", "?*", true},
    // A star in the name is an ordinary character there.
    {"*", "*", true},
    {"a*c", "a?c", true},
    {"abc", "a\\*c", false},
};

TEST(TesselMatchFilter, Table) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::string(c.name) + " / " + (c.pattern ? c.pattern : "<null>"));
    EXPECT_EQ(TesselMatchFilter(c.name, c.pattern), c.accepted);
  }
}

TEST(TesselMatchFilter, ManyStarsOnLongNames) {
  // The shape that sends a backtracking matcher through every split of the
  // name: twenty "*a" before a final "*b" against 200 characters.
  std::string as(200, 'a');
  std::string pattern;
  for (int i = 0; i < 20; i++) pattern += "*a";
  EXPECT_FALSE(TesselMatchFilter(as.c_str(), (pattern + "*b").c_str()));
  EXPECT_TRUE(TesselMatchFilter((as + "xb").c_str(), (pattern + "*b").c_str()));
  EXPECT_FALSE(TesselMatchFilter(std::string(19, 'a').append("b").c_str(), (pattern + "*b").c_str()));
  EXPECT_TRUE(TesselMatchFilter(std::string(20, 'a').append("b").c_str(), (pattern + "*b").c_str()));
  // The final star still wants a character of its own.
  EXPECT_FALSE(TesselMatchFilter(std::string(20, 'a').c_str(), (pattern + "*").c_str()));
  EXPECT_TRUE(TesselMatchFilter(std::string(21, 'a').c_str(), (pattern + "*").c_str()));
}

}  // namespace
