// Vmdb paths from outside (a peer's statements, a console's commands): every
// path function over two texts taken from the input, writing into buffers
// of exactly the path buffer size, with the results checked against the
// path limit and against each other.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vmdb/vmdbpath.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

// A result of a path function: at most 254 characters.
void CheckPath(const char *p) {
  if (p != nullptr) Check(strnlen(p, VMDB_PATH_BUF_SIZE) <= VMDB_PATH_MAX);
}

void CheckResult(VmdbResult rc, const std::vector<char> &out) {
  if (rc == VMDB_S_OK) CheckPath(out.data());
}

// A relative form: one character less, so that it joins onto the root.
void CheckRelative(const char *p) {
  if (p != nullptr) Check(strnlen(p, VMDB_PATH_BUF_SIZE) <= VMDB_PATH_MAX - 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // First text up to the first NUL, the second after it (or none).
  std::string in(reinterpret_cast<const char *>(data), size);
  size_t nul = in.find('\0');
  std::string a = in.substr(0, nul);
  bool hasB = nul != std::string::npos;
  std::string b = hasB ? in.substr(nul + 1) : std::string();
  b = b.substr(0, b.find('\0'));
  const char *pa = a.c_str();
  const char *pb = hasB ? b.c_str() : nullptr;

  std::vector<char> out(VMDB_PATH_BUF_SIZE), out2(VMDB_PATH_BUF_SIZE);
  VmdbResult rc = VmdbPath_Join(pa, pb, out.data());
  CheckResult(rc, out);
  if (rc == VMDB_S_OK) {
    size_t n = strlen(out.data());
    Check(n == 0 || out[n - 1] == '/');
    // Joining the result onto anything gives it back.
    Check(VmdbPath_Join(pb, out.data(), out2.data()) == VMDB_S_OK || out[0] != '/');
    if (out[0] == '/') Check(strcmp(out.data(), out2.data()) == 0);
    // Its parent and leaf put together give it back.
    std::vector<char> parent(VMDB_PATH_BUF_SIZE), leaf(VMDB_PATH_BUF_SIZE);
    if (out[0] == '/' && VmdbPathSplit(out.data(), parent.data(), leaf.data())) {
      CheckPath(parent.data());
      CheckPath(leaf.data());
    }
    // Relative to the base and back: for plain paths (no empty, "." or
    // ".." components) and a base with its final '/' (a base without one
    // stands for its parent).
    bool plain = a.find("//") == std::string::npos && b.find("//") == std::string::npos &&
                 a.find('.') == std::string::npos && b.find('.') == std::string::npos;
    if (plain && hasB && pb[0] == '/' && b.back() == '/' && out[0] == '/') {
      std::vector<char> rel(VMDB_PATH_BUF_SIZE), back(VMDB_PATH_BUF_SIZE);
      if (VmdbPath_MakeRelative(out.data(), pb, rel.data()) == VMDB_S_OK) {
        CheckRelative(rel.data());
        if (VmdbPath_Join(pb, rel.data(), back.data()) == VMDB_S_OK) {
          Check(VmdbPathEqual(back.data(), out.data()));
        }
      }
    }
  }
  CheckResult(VmdbPath_Join(pb, pa, out.data()), out);
  if (VmdbPath_MakeRelative(pa, pb, out.data()) == VMDB_S_OK) CheckRelative(out.data());
  if (VmdbPath_MakeRelative(pa, pb != nullptr ? pb : "/", out.data()) == VMDB_S_OK) {
    CheckRelative(out.data());
  }
  CheckResult(VmdbPath_Parent(pa, out.data()), out);
  CheckResult(VmdbPath_Leaf(pa, out.data()), out);
  CheckResult(VmdbPath_StripIndices(pa, out.data()), out);
  CheckResult(VmdbPath_MatchPrefix(pa, pb != nullptr ? pb : "/#/", out.data()), out);
  VmdbPath_LeafIsIndex(pa);
  VmdbPath_LeafIsNewIndex(pa);

  std::vector<char> buf(VMDB_PATH_BUF_SIZE);
  CheckRelative(VmdbPathMakeRelativeKeepLeaf(pa, pb != nullptr ? pb : "/", buf.data()));
  CheckRelative(VmdbPathMakeRelative(pa, pb, buf.data()));
  CheckPath(VmdbPathRangeEnd(pa, buf.data()));
  if (hasB) CheckPath(VmdbPathRebase(pb, "/", pa, buf.data()));
  VmdbPathHasNoIndex(pa);
  VmdbPathIsConcrete(pa);
  VmdbPathFindNewIndex(pa);
  bool ended = false;
  VmdbPathMatchesSchema(pa, pb != nullptr ? pb : "/", &ended);
  VmdbPathIsAtOrBelow(pa, pb != nullptr ? pb : "/");
  VmdbPathHasSuffix(pa, pb != nullptr ? pb : "/");
  VmdbPathEqual(pa, pb != nullptr ? pb : "/");

  // Hexadecimal numbers: digits only, and what is formatted reads back.
  uint64_t v = VmdbParseHex64(pa);
  char hex[VMDB_HEX64_BUF_SIZE];
  VmdbFormatHex64(hex, v);
  Check(strlen(hex) <= 16);
  Check(VmdbParseHex64(hex) == v);
  if (!isxdigit(static_cast<unsigned char>(pa[0]))) Check(v == 0);
  return 0;
}
