/*
 * Wraps the numbered requests of the monitor device so that callers deal in page numbers, ids and
 * small records rather than raw calls. Nearly all requests go out on the first of two descriptors
 * kept in file-level state, so the pair must be opened, with its version check passed, before the
 * wrappers are used. Creating or attaching a virtual machine records its id, which the memory
 * mapping code later uses to attach a descriptor of its own. Page requests share one decoding of
 * results, while the record-style requests pass the address of a local array that the device reads
 * and may fill in.
 */
#include "runtime/drovo.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>

#include "misc/fatal.h"
#include "runtime/cred.h"
#include "runtime/drovodev.h"
#include "runtime/log.h"
#include "runtime/msg.h"
#include "runtime/product.h"

namespace {

constexpr const char *kDevicePath = "/dev/drovo";
constexpr int kPageNegative = 0x4000000;
constexpr size_t kPageSize = 4096;

// -1 means closed, for both descriptors; Drovo_Start relies on this to tell whether there is
// anything to open.
int mainFd = -1;
int secondFd = -1;
// Changed only by a successful create or attach, and put back to -1 when the pair is closed.
int currentVM = -1;
// 0 means not asked yet, so an answer of 0 is not kept and the next call asks again.
int kHzEstimate = 0;

const DrovoDevOps *Dev() { return DrovoDev_Ops(); }

int Request(int fd, unsigned request, uintptr_t arg) { return Dev()->request(fd, request, arg); }

bool Is(unsigned request, std::initializer_list<unsigned> allowed) {
  for (unsigned r : allowed) {
    if (r == request) return true;
  }
  return false;
}

// Opens the device with root's effective id, retrying interrupted opens.
int DrovoOpen() {
  CredRaised saved = CredRaiseRoot();
  int fd;
  do {
    fd = Dev()->open(kDevicePath);
  } while (fd < 0 && errno == EINTR);
  // Dropping the raised id may itself change errno, and the callers print the reason the open
  // failed, so it is saved here and restored afterwards.
  int err = errno;
  CredDropRoot(saved);
  errno = err;
  return fd;
}

// Resetting the descriptor to -1 makes a second call on it do nothing, so a number the system has
// since handed out again is not closed by mistake.
void CloseQuietly(int *fd) {
  if (*fd >= 0) Dev()->close(*fd);
  *fd = -1;
}

// Reads the present flags first so that adding close-on-exec keeps the others. On failure errno
// still holds the reason, which Drovo_OpenPair prints.
bool SetCloseOnExec(int fd) {
  int flags = fcntl(fd, F_GETFD);
  return flags >= 0 && fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

// Folds two kinds of failure into one negative result: a failed call becomes DROVO_PAGE_FAILED,
// and a call that succeeds with the marker bit set is decoded to its negative number. errno is
// copied before logging can change it.
int PageRequest(unsigned request, uintptr_t arg, const char *name, void *address) {
  int r = Request(mainFd, request, arg);
  int err = errno;
  int result = r < 0 ? DROVO_PAGE_FAILED : DrovoPageResult(r);
  if (result < 0) {
    Log_Printf("%s: failed addr = %p, return = %d, errno = %d\n", name, address, result, err);
  }
  return result;
}

}  // namespace

// For example, 0x400000A has the marker bit, which is stripped to leave 10, and the result is -10;
// 0x1234 lacks the bit and comes back unchanged.
int DrovoPageResult(int result) {
  return (result & kPageNegative) != 0 ? -(result & ~kPageNegative) : result;
}

bool Drovo_Start() {
  if (mainFd >= 0) return true;
  if (Drovo_OpenPair()) return true;
  Msg_PostF(3, "@&!*@*@(msg.drovoPosix.initFailed)Failed to initialize monitor device.\n");
  return false;
}

void Drovo_Stop() { Drovo_ClosePair(); }

// Overwrites both descriptors without closing them, so it must be called only while the pair is
// closed, as Drovo_Start and Drovo_ReopenPair do.
bool Drovo_OpenPair() {
  mainFd = DrovoOpen();
  if (mainFd < 0) {
    Msg_PostF(3,
              "@&!*@*@(msg.drovoPosix.openFailed)Could not open %s: %s.\n"
              "Please make sure that the kernel module `drovo' is loaded.\n",
              kDevicePath, strerror(errno));
    return false;
  }
  secondFd = DrovoOpen();
  if (secondFd < 0) {
    Msg_PostF(3, "@&!*@*@(msg.drovoPosix.openFailed2)Could not open %s twice in a row: %s.\n",
              kDevicePath, strerror(errno));
    CloseQuietly(&mainFd);
    return false;
  }
  // Success returns from inside the last branch; every failure in this chain falls through to the
  // common close below, leaving both descriptors at -1 so that a later start can try again.
  if (!SetCloseOnExec(mainFd)) {
    Msg_PostF(3,
              "@&!*@*@(msg.drovoPosix.setCloseOnExecFailed)Could not set close-on-exec flag for "
              "device file: %s.\n",
              strerror(errno));
  } else if (!SetCloseOnExec(secondFd)) {
    Msg_PostF(3,
              "@&!*@*@(msg.drovoPosix.setCloseOnExecFailed2)Could not set close-on-exec flag for "
              "device file: %s.\n",
              strerror(errno));
  } else {
    int version = Request(mainFd, 2001, 0);
    // The whole word must match, minor number included: 0x550000 is 85.0, so a module answering
    // 0x550001 is refused as 85.1.
    if (version >= 0 && static_cast<uint32_t>(version) == DROVO_VERSION) return true;
    if (version < 0) {
      Msg_Append("@&!*@*@(msg.drovoPosix.noVersion)Could not get drovo module version: %s.\n",
                 strerror(errno));
    } else {
      Msg_Append("@&!*@*@(msg.drovoPosix.badVersion)Version mismatch with drovo module: "
                 "expecting %d.%d, got %d.%d.\n",
                 DROVO_VERSION >> 16, DROVO_VERSION & 0xFFFF,
                 static_cast<uint32_t>(version) >> 16, static_cast<uint32_t>(version) & 0xFFFF);
    }
    Msg_PostF(3,
              "@&!*@*@(msg.drovoPosix.badDriver)You have an incorrect version of the `drovo' "
              "kernel module.\nTry reinstalling %s.\n",
              PRODUCT_NAME);
  }
  CloseQuietly(&mainFd);
  CloseQuietly(&secondFd);
  return false;
}

// Checks each half on its own, so a missing descriptor costs a warning but does not keep the other
// from being closed.
void Drovo_ClosePair() {
  if (mainFd < 0) {
    Log_Warn("drovo was never opened.\n");
  } else {
    CloseQuietly(&mainFd);
  }
  if (secondFd < 0) {
    Log_Warn("drovo was not opened twice.\n");
  } else {
    CloseQuietly(&secondFd);
  }
  currentVM = -1;
}

// The current id is -1 afterwards, so a caller that needs a virtual machine must create or attach
// one again.
void Drovo_ReopenPair() {
  Drovo_ClosePair();
  if (!Drovo_OpenPair()) NOT_IMPLEMENTED();
}

const char *Drovo_DevicePath() { return kDevicePath; }
int Drovo_Fd() { return mainFd; }
int Drovo_SecondFd() { return secondFd; }
int Drovo_CurrentVM() { return currentVM; }

// Running out of memory gives 0 and other errors give -1; both leave the current id as it was.
int Drovo_NewVM(uintptr_t argument) {
  int r = Request(mainFd, 2002, argument);
  if (r >= 0) {
    currentVM = r;
    return r;
  }
  return errno == ENOMEM ? 0 : -1;
}

int Drovo_AttachVM(int id) {
  int r = Request(mainFd, 2003, static_cast<uintptr_t>(id));
  if (r == 0) currentVM = id;
  return r;
}

// Tests the module's counting by creating a virtual machine on an extra descriptor: with 3 before,
// the count must then be 4. At the limit of 64 the creation is expected to fail with ENOMEM, which
// also passes. Returns the count taken before the probe, or -1.
int Drovo_VerifyVMCount() {
  int count = Request(mainFd, 2005, 0);
  int extra = DrovoOpen();
  bool ok = false;
  if (extra >= 0) {
    if (Request(extra, 2002, 0) >= 0) {
      ok = Request(mainFd, 2005, 0) == count + 1;
    } else if (errno == ENOMEM && count == DROVO_MAX_VMS) {
      ok = true;
    } else {
      Msg_Append("@&!*@*@(msg.drovoPosix.numVMsCreateFailed)%s\n", strerror(errno));
    }
    CloseQuietly(&extra);
  } else {
    Msg_Append("@&!*@*@(msg.drovoPosix.numVMsCreateFailed)%s\n", strerror(errno));
  }
  if (ok) return count;
  Msg_Append("@&!*@*@(msg.drovoPosix.brokenDriver)The drovo module is not working as "
             "expected.\nPlease reinstall %s.\n",
             PRODUCT_NAME);
  return -1;
}

// Keeps the low 24 bits of the page number and turns them into a byte address: 0x12345 becomes
// 0x12345000, and 0x1000001 is treated as page 1.
int Drovo_LookUpMPN(uint32_t pageNumber) {
  uintptr_t addr = static_cast<uintptr_t>(pageNumber & 0xFFFFFF) << 12;
  int r = Request(mainFd, 2009, addr);
  int err = errno;
  int result = r < 0 ? DROVO_PAGE_FAILED : DrovoPageResult(r);
  if (result < 0) {
    Log_Printf("Drovo_LookUpMPN: failed addr = %#x, return = %d, errno = %d\n",
               static_cast<unsigned>(addr), result, err);
  }
  return result;
}

int Drovo_LookUpMPNChecked(uint32_t pageNumber) {
  uintptr_t addr = static_cast<uintptr_t>(pageNumber & 0xFFFFFF) << 12;
  int r = Request(mainFd, 2009, addr);
  int result = r < 0 ? DROVO_PAGE_FAILED : DrovoPageResult(r);
  if (result < 0) {
    Log_Printf("Drovo_LookUpMPN: failed addr = %p, return = %d\n", reinterpret_cast<void *>(addr),
               result);
  }
  // Comes after the log line so that the address and result are recorded before the check stops
  // the program.
  ASSERT(result >= 0);
  return result;
}

int Drovo_LockPage(void *address) {
  return PageRequest(2010, reinterpret_cast<uintptr_t>(address), "Drovo_LockPage", address);
}

int Drovo_LockPageNew(void *address) {
  return PageRequest(2027, reinterpret_cast<uintptr_t>(address), "Drovo_LockPageNew", address);
}

int Drovo_UnlockPage(void *address) {
  return PageRequest(2011, reinterpret_cast<uintptr_t>(address), "Drovo_UnlockPage", address);
}

// Has its own copy of the decoding in PageRequest because the log must show the page's MPN as well
// as its address.
int Drovo_UnlockPageByMPN(uint32_t mpn, void *address) {
  struct {
    uint32_t mpn;
    void *address;
  } record = {mpn, address};
  int r = Request(mainFd, 2028, reinterpret_cast<uintptr_t>(&record));
  int err = errno;
  int result = r < 0 ? DROVO_PAGE_FAILED : DrovoPageResult(r);
  if (result < 0) {
    Log_Printf("Drovo_UnlockPageByMPN: failed MPN = 0x%08x, failed addr = %p, return = %d, "
               "errno = %d\n",
               mpn, address, result, err);
  }
  return result;
}

// Maps count pages through a descriptor of its own, then locks each through the main one, so the
// pair must be open. Locking happens even when mpns is null; otherwise mpns needs room for count
// entries. Release the block with Drovo_FreeLowPages, whose length is in bytes: 3 pages are 12288.
void *Drovo_AllocLowPages(int *mpns, uint32_t count) {
  int fd = DrovoOpen();
  if (fd < 0) {
    Log_Printf("Drovo_AllocLowPages: open failed, errno = %d\n", errno);
    return nullptr;
  }
  void *addr = Dev()->map(nullptr, count * kPageSize, fd);
  int err = errno;
  // The mapping outlives the descriptor it was made from, so closing here is fine; errno was saved
  // first because the close may change it.
  Dev()->close(fd);
  if (addr == MAP_FAILED) {
    Log_Printf("Drovo_AllocLowPages: failed, numPages = %u, errno = %d\n", count, err);
    return nullptr;
  }
  for (uint32_t i = 0; i < count; i++) {
    int mpn = Drovo_LockPage(static_cast<uint8_t *>(addr) + i * kPageSize);
    ASSERT_NOT_IMPLEMENTED(mpn >= 0);
    if (mpns != nullptr) mpns[i] = mpn;
  }
  return addr;
}

// Unlocks before unmapping, while the addresses still refer to the pages. A failed unlock is
// logged and the loop goes on; only a failed unmap gives -1.
int Drovo_FreeLowPages(void *address, size_t length) {
  for (size_t off = 0; off < length; off += kPageSize) {
    Drovo_UnlockPage(static_cast<uint8_t *>(address) + off);
  }
  if (munmap(address, length) != 0) {
    Log_Printf("Drovo_FreeLowPages: unmap failed, address = %p, errno = %d\n", address, errno);
    return -1;
  }
  return 0;
}

void *Drovo_MapVMMemory(uint32_t pages) {
  int fd = DrovoOpen();
  if (fd < 0) {
    Log_Printf("mmap failed: %s\n", strerror(errno));
    return nullptr;
  }
  // The new descriptor belongs to no virtual machine yet, so it is attached before mapping.
  // Drovo_NewVM or Drovo_AttachVM must have set the current id beforehand.
  if (Request(fd, 2003, static_cast<uintptr_t>(currentVM)) != 0) NOT_IMPLEMENTED();
  void *addr = Dev()->map(nullptr, static_cast<size_t>(pages & 0xFFFFFF) * kPageSize, fd);
  int err = errno;
  Dev()->close(fd);
  if (addr == MAP_FAILED) {
    Log_Printf("mmap failed: %s\n", strerror(err));
    return nullptr;
  }
  return addr;
}

// Pass the same page count as was mapped; the same 24-bit mask is applied, so both sides compute
// the same length.
void Drovo_UnmapVMMemory(void *address, uint32_t pages) {
  munmap(address, static_cast<size_t>(pages & 0xFFFFFF) * kPageSize);
}

bool Drovo_AllowCoreDump() {
  if (mainFd < 0) {
    Log_Printf("Drovo_AllowCoreDump failed (fd < 0)\n");
    return false;
  }
  if (Request(mainFd, 2038, 0) < 0) {
    Log_Printf("Drovo_AllowCoreDump failed: %s\n", strerror(errno));
    return false;
  }
  return true;
}

int Drovo_GetkHzEstimate() {
  if (kHzEstimate == 0) {
    kHzEstimate = Request(mainFd, 2024, 0);
    Log_Printf("Drovo_GetkHzEstimate: Calculated %d kHz\n", kHzEstimate);
  }
  return kHzEstimate;
}

void DrovoResetkHzEstimateForTest() { kHzEstimate = 0; }

int Drovo_NotifyMonitor() { return Request(mainFd, 2039, 0); }

int Drovo_Request(unsigned request) {
  ASSERT(Is(request, {2004, 2007, 2019, 2021, 2039, 2044, 2045, 2048, 2049, 2050}));
  return Request(mainFd, request, 0);
}

int Drovo_NumVMs() { return Request(mainFd, 2005, 0); }

int Drovo_RequestWord(unsigned request, uint32_t word) {
  ASSERT(Is(request,
            {2006, 2008, 2015, 2016, 2017, 2018, 2022, 2023, 2040, 2042, 2046, 2047}));
  return Request(mainFd, request, word);
}

int Drovo_RequestByte(unsigned request, uint8_t value) {
  ASSERT(Is(request, {2041, 2043}));
  return Request(mainFd, request, value);
}

// A request result of -1 comes back as 255, the same as a genuine low byte of 0xFF.
uint8_t Drovo_RequestLowByte(unsigned request) {
  ASSERT(Is(request, {2020, 2037}));
  return static_cast<uint8_t>(Request(mainFd, request, 0) & 0xFF);
}

bool Drovo_RequestOk(uint32_t word) { return Request(mainFd, 2053, word) == 0; }

// The return value is 0 whatever happens; a failure shows only as a negative number in *result.
int Drovo_RequestOut(int *result) {
  *result = Request(mainFd, 2014, 0);
  return 0;
}

// The device reads the first word and leaves its answer in the second. A failure returns 0, which
// a caller cannot tell from an answer of 0.
uint32_t Drovo_RequestAnswer(uint32_t value) {
  uint32_t record[2] = {value, 0};
  if (Request(mainFd, 2012, reinterpret_cast<uintptr_t>(record)) < 0) return 0;
  return record[1];
}

// The request's own result is not looked at; the record starts at zero, so that is what comes back
// if nothing is written to it.
uint64_t Drovo_Request64() {
  uint64_t record = 0;
  Request(mainFd, 2013, reinterpret_cast<uintptr_t>(&record));
  return record;
}

// Failure gives 255; otherwise the answer is cut to its low byte, so 0x1234 gives 0x34.
uint8_t Drovo_RequestAnswerByte() {
  uint32_t record = 0;
  if (Request(mainFd, 2035, reinterpret_cast<uintptr_t>(&record)) < 0) return 255;
  return static_cast<uint8_t>(record);
}

int Drovo_RequestPair(unsigned request, uint32_t first, uint32_t second) {
  ASSERT(Is(request, {2029, 2030, 2031, 2032}));
  // 2030 to 2032 take their arguments the other way round.
  uint32_t record[2] = {first, second};
  // With first 1 and second 2, request 2029 sends {1, 2} and request 2030 sends {2, 1}.
  if (request != 2029) {
    record[0] = second;
    record[1] = first;
  }
  return Request(mainFd, request, reinterpret_cast<uintptr_t>(record));
}

// Only a result of exactly 0 counts as success. *errText is written only on failure of 2025 or
// 2026, so callers should set it beforehand; its text belongs to strerror and may change with a
// later call.
bool Drovo_RequestPairOk(unsigned request, uint32_t first, uint32_t second, const char **errText) {
  ASSERT(Is(request, {2025, 2026, 2054}));
  uint32_t record[2] = {first, second};
  if (Request(mainFd, request, reinterpret_cast<uintptr_t>(record)) == 0) return true;
  if (errText != nullptr && request != 2054) *errText = strerror(errno);
  return false;
}

int Drovo_RequestTriple(unsigned request, uint32_t first, uint32_t second, uint32_t third) {
  ASSERT(Is(request, {2033, 2034}));
  // The record holds the arguments in reverse: 1, 2, 3 are sent as {3, 2, 1}.
  uint32_t record[3] = {third, second, first};
  return Request(mainFd, request, reinterpret_cast<uintptr_t>(record));
}

// *answer is left untouched on failure, so unlike Drovo_RequestAnswer an answer of 0 can be told
// from an error.
bool Drovo_RequestAnswerOk(uint32_t value, uint32_t *answer) {
  uint32_t record[2] = {value, 0};
  if (Request(mainFd, 2055, reinterpret_cast<uintptr_t>(record)) != 0) return false;
  *answer = record[1];
  return true;
}
