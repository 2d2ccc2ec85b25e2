#include "tessel/filter.h"

#include <cstring>
#include <string>

bool TesselMatchFilter(const char *name, const char *pattern) {
  if (pattern == nullptr || pattern[0] == '\0') return true;
  if (name == nullptr) name = "";

  // A final star stands for "?*" (at least one character, then any run),
  // after which every star is an ordinary one.
  size_t plain = strlen(pattern);
  char local[128];
  std::string longer;
  const char *p = pattern;
  if (pattern[plain - 1] == '*') {
    char *rewritten = local;
    if (plain + 2 > sizeof local) {
      longer.resize(plain + 1);
      rewritten = longer.data();
    }
    memcpy(rewritten, pattern, plain - 1);
    memcpy(rewritten + plain - 1, "?*", 3);
    p = rewritten;
  }

  // Greedy match that, on a mismatch, lets only the last star seen take
  // more characters: an earlier star can never do better, so nothing before
  // that star is tried again.
  const char *n = name;
  const char *afterStar = nullptr;
  const char *resume = nullptr;
  while (*n != '\0') {
    if (*p == '*') {
      afterStar = ++p;
      resume = n;
    } else if (*p != '\0' && (*p == '?' || *p == *n)) {
      p++;
      n++;
    } else if (afterStar != nullptr) {
      // The star takes one more character; when a plain character follows
      // it, straight up to that character's next place in the name.
      p = afterStar;
      if (*p == '\0') return true;
      if (*p == '?' || *p == '*') {
        resume++;
      } else {
        resume = strchr(resume + 1, *p);
        if (resume == nullptr) return false;
      }
      n = resume;
    } else {
      return false;
    }
  }
  while (*p == '*') p++;
  return *p == '\0';
}
