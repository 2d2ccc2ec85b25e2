/*
 * Maps each result code to a fixed text by table lookup, successes by the code and errors by its
 * negation.
 */
#include "vmdb/vmdbresult.h"

#include "vmdb/vmdbresulttexts.h"

namespace {

const char kUnrecognized[] = "Unrecognized VMDB error code";

}  // namespace

const char *Vmdb_ErrorText(VmdbResult code) {
  if (code >= 0) {
    return code < 4 ? kVmdbSuccessTexts[code] : kUnrecognized;
  }
  // Compare before negating so that INT_MIN never overflows.
  if (code <= -static_cast<int>(sizeof kVmdbErrorTexts / sizeof *kVmdbErrorTexts)) {
    return kUnrecognized;
  }
  // A table entry may be null, which also counts as unrecognized.
  const char *text = kVmdbErrorTexts[-code];
  return text ? text : kUnrecognized;
}
