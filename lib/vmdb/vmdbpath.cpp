/*
 * Treats paths as plain character strings in which a component starting with '#' is an array
 * index. VmdbPathJoin resolves a path against a base and MakeRelative does the reverse;
 * VmdbPathRebase chains the two to move a path from one root to another. Joining, splitting and
 * making relative build their results in local buffers first, so the output may be one of the
 * inputs. The internal forms may return an input pointer and leave the buffer unwritten, so
 * callers must use the returned pointer; the VmdbPath_ wrappers copy such a result into out.
 */
#include "vmdb/vmdbpath.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Length of a path, or -1 when it is longer than the limit (never reads
// past a 256-byte buffer).
int PathLen(const char *path) {
  // A buffer with no terminator in its 256 bytes gives 256 here and so -1.
  size_t n = strnlen(path, VMDB_PATH_BUF_SIZE);
  return n > static_cast<size_t>(VMDB_PATH_MAX) ? -1 : static_cast<int>(n);
}

bool EndsWithSlash(const char *s, int len) { return len > 0 && s[len - 1] == '/'; }

// Whether s begins with a ".." component.
bool IsDotDot(const char *s) { return s[0] == '.' && s[1] == '.' && (s[2] == '/' || s[2] == '\0'); }

// Split into scratch buffers that may not alias path.
bool SplitInto(const char *path, char *parent, char *leaf) {
  if (path == nullptr || path[0] == '\0') return false;
  int len = PathLen(path);
  if (len < 0) return false;
  if (len == 1 && path[0] == '/') return false;
  // One final slash is dropped from the leaf, while the parent keeps its own: "/a/b/" gives "/a/"
  // and "b". A lone "a" leaves k at -1 and the parent empty.
  int end = EndsWithSlash(path, len) ? len - 1 : len;
  int k = end - 1;
  while (k >= 0 && path[k] != '/') --k;
  if (parent) {
    memcpy(parent, path, k + 1);
    parent[k + 1] = '\0';
  }
  if (leaf) {
    memcpy(leaf, path + k + 1, end - k - 1);
    leaf[end - k - 1] = '\0';
  }
  return true;
}

const char *MakeRelative(const char *path, const char *base, char *buf, bool keepLeaf) {
  if (path == nullptr) return nullptr;
  // A path handed back unchanged still keeps to the bound of the relative
  // form: one character short of the path limit, so that joining it onto
  // the root still fits.
  if (base == nullptr || path[0] != '/') {
    int len = PathLen(path);
    return len < 0 || len > VMDB_PATH_MAX - 1 ? nullptr : path;
  }
  int pathLen = PathLen(path);
  int baseLen = PathLen(base);
  if (pathLen < 0 || baseLen < 0) return nullptr;

  // Step over whole components ("/name/", both slashes compared) that the
  // base and the path share at the same place.
  int i = 0;
  // i is the index of the last shared slash. With path "/a/b/c" and base "/a/d/" the first pass
  // matches "/a/" and moves i to 2; the second compares "/b/" with "/d/" and stops.
  for (;;) {
    if (i + 1 >= baseLen) break;
    const char *slash = strchr(base + i + 1, '/');
    if (slash == nullptr) break;
    int j = static_cast<int>(slash - base);
    if (j >= pathLen || memcmp(path + i, base + i, j - i + 1) != 0) break;
    // Leaves the path's own last component in the result: when path and base are both "/a/" this
    // gives "../a/" rather than an empty string.
    if (keepLeaf && path[j + 1] == '\0') break;
    i = j;
  }

  char scratch[VMDB_PATH_BUF_SIZE];
  int out = 0;
  // Each slash left in the base is one level to climb, so text after the base's last slash does
  // not count as a level. In the example above "d/" gives one "../" and the rest "b/c" follows:
  // "../b/c".
  for (int k = i + 1; k < baseLen; ++k) {
    if (base[k] == '/') {
      if (out + 3 > VMDB_PATH_MAX - 1) return nullptr;
      memcpy(scratch + out, "../", 3);
      out += 3;
    }
  }
  int restLen = i + 1 <= pathLen ? pathLen - (i + 1) : 0;
  if (out + restLen > VMDB_PATH_MAX - 1) return nullptr;
  memcpy(scratch + out, path + i + 1, restLen);
  out += restLen;
  scratch[out] = '\0';
  // buf is written only here, when path and base are no longer needed, since it may be either of
  // them.
  memcpy(buf, scratch, out + 1);
  return buf;
}

// The '#' must open the component: "a#1" is not an index here.
bool IsIndexComponentStart(const char *path, const char *p) { return *p == '#' && (p == path || p[-1] == '/'); }

// The last component (a final '/' ignored) and its length; false for an
// absent or empty path and for the root.
bool LastComponent(const char *path, const char **start) {
  // Only the start is handed back; the component runs on to the next '/' or the terminator.
  if (path == nullptr || path[0] == '\0') return false;
  size_t len = strnlen(path, VMDB_PATH_BUF_SIZE);
  size_t end = path[len - 1] == '/' ? len - 1 : len;
  if (end == 0) return false;
  size_t k = end;
  while (k > 0 && path[k - 1] != '/') --k;
  *start = path + k;
  return k < end;
}

}  // namespace

const char *VmdbPathJoin(const char *base, const char *path, char *buf) {
  char scratch[VMDB_PATH_BUF_SIZE];
  // An absolute path replaces the base, which is then not looked at. A successful join ends in '/'
  // or is empty, so an absolute path of 254 characters without a final slash fails for want of
  // room.
  if (path != nullptr && path[0] == '/') {
    int len = PathLen(path);
    if (len < 0) return nullptr;
    if (EndsWithSlash(path, len)) return path;
    if (len + 1 > VMDB_PATH_MAX) return nullptr;
    memcpy(scratch, path, len);
    scratch[len] = '/';
    scratch[len + 1] = '\0';
    memcpy(buf, scratch, len + 2);
    return buf;
  }

  char baseBuf[VMDB_PATH_BUF_SIZE];
  const char *b = base;
  if (b != nullptr && PathLen(b) < 0) return nullptr;
  // Only leading ".." components climb; each replaces the base by its parent.
  while (path != nullptr && IsDotDot(path)) {
    // A second ".." has b pointing at baseBuf already, so the parent is built in a buffer of its
    // own before it replaces the base.
    char parent[VMDB_PATH_BUF_SIZE];
    // Climbing fails from the root and from an absent or empty base. From "/a/b/", "../c" takes
    // "/a/" as the base and leaves "c", which gives "/a/c/".
    if (!SplitInto(b, parent, nullptr)) return nullptr;
    memcpy(baseBuf, parent, strlen(parent) + 1);
    b = baseBuf;
    path += path[2] == '/' ? 3 : 2;
    if (*path == '\0') path = nullptr;
  }

  int out = 0;
  if (b != nullptr) {
    int len = PathLen(b);
    if (len < 0) return nullptr;
    memcpy(scratch, b, len);
    out = len;
    if (out > 0 && scratch[out - 1] != '/') {
      if (out + 1 > VMDB_PATH_MAX) return nullptr;
      scratch[out++] = '/';
    }
  }
  // The rest is copied as it stands, so a ".." behind another name, as in "c/../d", is not
  // resolved.
  if (path != nullptr) {
    size_t len = strnlen(path, VMDB_PATH_BUF_SIZE);
    if (out + len > static_cast<size_t>(VMDB_PATH_MAX)) return nullptr;
    memcpy(scratch + out, path, len);
    out += static_cast<int>(len);
  }
  if (out > 0 && scratch[out - 1] != '/') {
    if (out + 1 > VMDB_PATH_MAX) return nullptr;
    scratch[out++] = '/';
  }
  scratch[out] = '\0';
  memcpy(buf, scratch, out + 1);
  return buf;
}

VmdbResult VmdbPath_Join(const char *base, const char *path, char *out) {
  const char *r = VmdbPathJoin(base, path, out);
  if (r == nullptr) return VMDB_E_INVALID_PATH;
  // An absolute path that already ends in '/' comes back as path itself, which may overlap out,
  // hence memmove.
  if (r != out) memmove(out, r, strlen(r) + 1);
  return VMDB_S_OK;
}

const char *VmdbPathMakeRelative(const char *path, const char *base, char *buf) {
  return MakeRelative(path, base, buf, false);
}

const char *VmdbPathMakeRelativeKeepLeaf(const char *path, const char *base, char *buf) {
  return MakeRelative(path, base, buf, true);
}

VmdbResult VmdbPath_MakeRelative(const char *path, const char *base, char *out) {
  const char *r = VmdbPathMakeRelative(path, base, out);
  if (r == nullptr) return VMDB_E_INVALID_PATH;
  if (r != out) {
    if (PathLen(r) < 0) return VMDB_E_INVALID_PATH;
    memmove(out, r, strlen(r) + 1);
  }
  return VMDB_S_OK;
}

bool VmdbPathSplit(const char *path, char *parent, char *leaf) {
  // Both parts are complete before either output is written, so parent or leaf may be the same
  // buffer as path; on failure neither is touched.
  char p[VMDB_PATH_BUF_SIZE];
  char l[VMDB_PATH_BUF_SIZE];
  if (!SplitInto(path, p, l)) return false;
  if (parent) memcpy(parent, p, strlen(p) + 1);
  if (leaf) memcpy(leaf, l, strlen(l) + 1);
  return true;
}

const char *VmdbPathParent(const char *path, char *buf) {
  return VmdbPathSplit(path, buf, nullptr) ? buf : nullptr;
}

VmdbResult VmdbPath_Parent(const char *path, char *out) {
  return VmdbPathSplit(path, out, nullptr) ? VMDB_S_OK : VMDB_E_INVALID_PATH;
}

VmdbResult VmdbPath_Leaf(const char *path, char *out) {
  return VmdbPathSplit(path, nullptr, out) ? VMDB_S_OK : VMDB_E_INVALID_PATH;
}

const char *VmdbPathStripIndices(const char *path, char *buf) {
  if (path == nullptr) return nullptr;
  int len = PathLen(path);
  if (len < 0) return nullptr;
  // Without a '#' the path itself is returned and buf stays unwritten. Otherwise each component
  // keeps its text up to and including the first '#', plus a second one directly after it:
  // "/a/#12/b" becomes "/a/#/b" and "##x" becomes "##".
  const char *first = static_cast<const char *>(memchr(path, '#', len));
  if (first == nullptr) return path;
  // The form is never longer than the path and each byte is written after
  // the byte it comes from was read: buf may be path itself.
  int out = static_cast<int>(first - path);
  if (buf != path) memcpy(buf, path, static_cast<size_t>(out));
  for (int i = out; i < len;) {
    char c = path[i];
    buf[out++] = c;
    ++i;
    if (c == '#') {
      if (i < len && path[i] == '#') buf[out++] = path[i++];
      while (i < len && path[i] != '/') ++i;
    }
  }
  buf[out] = '\0';
  return buf;
}

VmdbResult VmdbPath_StripIndices(const char *path, char *out) {
  const char *r = VmdbPathStripIndices(path, out);
  if (r == nullptr) return VMDB_E_INVALID_PATH;
  if (r != out) memmove(out, r, strlen(r) + 1);
  return VMDB_S_OK;
}

VmdbResult VmdbPath_MatchPrefix(const char *path, const char *pattern, char *out) {
  if (path == nullptr || pattern == nullptr) return VMDB_E_INVALID_ARG;
  // A path longer than the limit could not be copied into out.
  if (PathLen(path) < 0) return VMDB_E_INVALID_PATH;
  int i = 0;
  int j = 0;
  // Whichever string ends first ends the match, so a path shorter than the pattern succeeds and is
  // returned whole. Path "/a/#12/b" with pattern "/a/#/" stops at i = 7 and gives "/a/#12/".
  while (path[i] != '\0' && pattern[j] != '\0') {
    char c = path[i];
    if (c == '#') {
      if (pattern[j] != '#') return VMDB_E_INVALID_ARG;
      // One or two '#' in the pattern stand for the whole index, whose remaining characters are
      // skipped on the path side only.
      ++j;
      if (pattern[j] == '#') ++j;
      while (path[i] != '\0' && path[i] != '/') ++i;
    } else if (c != pattern[j]) {
      return VMDB_E_INVALID_ARG;
    } else {
      ++i;
      ++j;
    }
  }
  // out may be path itself, so the bytes are moved rather than copied.
  memmove(out, path, i);
  out[i] = '\0';
  return VMDB_S_OK;
}

const char *VmdbPathRangeEnd(const char *path, char *buf) {
  if (path == nullptr) return nullptr;
  int len = PathLen(path);
  if (len <= 0) return nullptr;
  memmove(buf, path, len);
  // '0' is the character directly after '/' in ASCII. For a path ending in '/', the result sorts
  // in byte order after all strings that begin with the path: "/a/b/" gives "/a/b0", which is
  // above "/a/b/z". Whatever the last character is, it gets replaced.
  buf[len - 1] = '0';
  buf[len] = '\0';
  return buf;
}

const char *VmdbPathRebase(const char *newRoot, const char *oldRoot, const char *path, char *buf) {
  char newJoined[VMDB_PATH_BUF_SIZE];
  char oldJoined[VMDB_PATH_BUF_SIZE];
  char rel[VMDB_PATH_BUF_SIZE];
  // Both roots are resolved against path, so a relative root is taken from there and an absolute
  // one stands as it is. With old root "/a/", new root "/x/" and path "/a/b/c/", the relative form
  // is "b/c/" and the result "/x/b/c/".
  const char *n = VmdbPathJoin(path, newRoot, newJoined);
  const char *o = VmdbPathJoin(path, oldRoot, oldJoined);
  const char *r = VmdbPathMakeRelative(path, o, rel);
  char result[VMDB_PATH_BUF_SIZE];
  const char *j = VmdbPathJoin(n, r, result);
  if (j == nullptr) return nullptr;
  size_t len = strnlen(j, VMDB_PATH_BUF_SIZE);
  if (len > static_cast<size_t>(VMDB_PATH_MAX)) return nullptr;
  // The work above uses local buffers only, so buf may be path or one of the roots.
  memmove(buf, j, len);
  buf[len] = '\0';
  return buf;
}

bool VmdbPathHasNoIndex(const char *path) {
  if (path == nullptr) return true;
  for (const char *p = path; *p; ++p) {
    if (IsIndexComponentStart(path, p)) return false;
  }
  return true;
}

bool VmdbPathIsConcrete(const char *path) {
  if (path == nullptr) return true;
  for (const char *p = path; *p; ++p) {
    if (IsIndexComponentStart(path, p)) {
      const char *q = p + 1;
      if (*q == '#') ++q;
      // An index with nothing after its one or two '#' is still open: "/a/#/b" and "/a/##/" are
      // not concrete, "/a/#12/b" is.
      if (*q == '/' || *q == '\0') return false;
    }
  }
  return true;
}

bool VmdbPathLeafIsIndex(const char *path) {
  const char *leaf;
  return LastComponent(path, &leaf) && leaf[0] == '#';
}

bool VmdbPathLeafIsNewIndex(const char *path) {
  const char *leaf;
  return LastComponent(path, &leaf) && leaf[0] == '#' && leaf[1] == '#';
}

bool VmdbPath_LeafIsIndex(const char *path) { return VmdbPathLeafIsIndex(path); }

bool VmdbPath_LeafIsNewIndex(const char *path) { return VmdbPathLeafIsNewIndex(path); }

const char *VmdbPathFindNewIndex(const char *path) {
  if (path == nullptr) return nullptr;
  // The result points into path, just behind the "##": "/a/##x/" gives "x/". The slash is part of
  // the search, so a relative path that begins with "##" is not found by that component.
  const char *p = strstr(path, "/##");
  return p ? p + 3 : nullptr;
}

bool VmdbPathMatchesSchema(const char *path, const char *schemaPath, bool *pathEnded) {
  if (path == nullptr || schemaPath == nullptr) return false;
  int i = 0;
  int j = 0;
  // The walk is driven by the schema. In "/a/#12/b" against "/a/#/b" the '1' meets the schema's
  // '/' right after '#', so the path skips "12" and both go on at their slash. The skip needs that
  // '/', so a schema ending in '#' leaves the index text unread.
  while (schemaPath[j] != '\0') {
    if (path[i] == schemaPath[j]) {
      ++i;
      ++j;
    } else if (schemaPath[j] == '/' && j > 0 && schemaPath[j - 1] == '#' && path[i] != '\0') {
      while (path[i] != '\0' && path[i] != '/') ++i;
    } else {
      return false;
    }
  }
  // True here means that the whole schema was used up; pathEnded tells an exact match from a path
  // that goes deeper. It is not written on a mismatch.
  if (pathEnded) *pathEnded = path[i] == '\0';
  return true;
}

bool VmdbPathIsAtOrBelow(const char *prefix, const char *path) {
  if (prefix == nullptr || path == nullptr) return false;
  size_t n = strlen(prefix);
  // Dropping the slash lets "/x/y" count as at "/x/y/". For the root n becomes 0, and the test of
  // path[n] then accepts paths that start with '/'.
  if (n > 0 && prefix[n - 1] == '/') --n;
  // The prefix must end at a component boundary of the path.
  return strncmp(prefix, path, n) == 0 && (path[n] == '/' || path[n] == '\0');
}

bool VmdbPathHasSuffix(const char *suffix, const char *path) {
  if (suffix == nullptr || path == nullptr) return false;
  size_t s = strlen(suffix);
  size_t p = strlen(path);
  // Compares bytes, not components: "b/" is a suffix of "/ab/". The length test comes first so
  // that the start offset cannot go below zero.
  return s <= p && memcmp(path + p - s, suffix, s) == 0;
}

bool VmdbPathEqual(const char *a, const char *b) {
  // Null equals only null, not an empty path. The root and an empty path do compare equal, since
  // both have length 0 once the slash is off.
  if (a == nullptr || b == nullptr) return a == b;
  size_t la = strlen(a);
  size_t lb = strlen(b);
  if (la > 0 && a[la - 1] == '/') --la;
  if (lb > 0 && b[lb - 1] == '/') --lb;
  return la == lb && memcmp(a, b, la) == 0;
}

char *VmdbFormatHex64(char *buf, uint64_t value) {
  // Sixteen digits and the terminator fill the buffer exactly for the largest values; there are no
  // leading zeros, and 0 gives "0".
  snprintf(buf, VMDB_HEX64_BUF_SIZE, "%" PRIx64, value);
  return buf;
}

uint64_t VmdbParseHex64(const char *text) {
  // Digits only: no blanks, sign or "0x" prefix, which strtoull would take.
  if (text == nullptr) return 0;
  uint64_t v = 0;
  // Stops at the first character that is no hexadecimal digit, so a number can be read straight
  // out of a path: "1f/b" gives 31.
  for (const char *p = text; isxdigit(static_cast<unsigned char>(*p)); ++p) {
    int digit = isdigit(static_cast<unsigned char>(*p)) ? *p - '0' : (tolower(*p) - 'a' + 10);
    // Tested before the shift, which would push the top four bits out. The test is on the value
    // and not on the digit count, so leading zeros do no harm.
    if (v > (UINT64_MAX >> 4)) return UINT64_MAX;
    v = (v << 4) | static_cast<uint64_t>(digit);
  }
  return v;
}
