/*
 * Answers the message types IPC handles itself: version negotiation, a thread's farewell,
 * questions about thread ids and user names, and test calls that pass scalars, strings, blobs and
 * arrays. Registration ties a handler to a type number; when called, the handler reads its
 * arguments from the IPCCall, stores outputs there by position and returns the call's result, if
 * it has one. Handlers that concern the sender look up the current caller, which may be null.
 */
#include "ipc/ipcbuiltin.h"

#include <cstring>

#include "ipc/ipcthread.h"
#include "ipc/ipcversion.h"
#include "ipc/msgtable.h"
#include "ipc/orkfer.h"
#include "misc/str.h"
#include "runtime/log.h"

namespace {

constexpr int kMajor = 11;
constexpr int kMinor = 4;
constexpr const char *kInterfaces[] = {"remoteUI-temp", "remoteMKS-temp", "tarvelink-temp"};

constexpr int32_t kTestInt = 6;
constexpr double kTestDouble = 0.35;
constexpr int64_t kTestInt64 = static_cast<int64_t>(0xDEADBEEFD00DF00Dull);
constexpr const char *kTestString = "single string";
constexpr int32_t kTestBlob[] = {11, 12, 13, 14, 15};

const char *CallerName() {
  IPCThread *c = IPC_CurrentCaller();
  return c != nullptr ? c->threadName : "";
}

// The major version is the return value and the minor is output 0, so the caller gets 2.1 here,
// while the interface query below works with 11.4.
int32_t InitialMessage(IPCCall &call) {
  call.SetInt(0, 1);
  Log_Printf("IPC version negotiation version: %s returning %d.%d to %s\n", IPC_MyThreadName(), 2,
             1, CallerName());
  return 2;
}

int32_t QueryInterface(IPCCall &call) {
  const char *name = call.Str(0);
  int major = call.Int(1), minor = call.Int(2);
  // The version goes out before the decision, so a refused caller learns it too: asking for 11.3
  // gives result 0 with outputs 11, 4 and 0.
  call.SetInt(0, kMajor);
  call.SetInt(1, kMinor);
  call.SetInt(2, 0);
  bool accepted = false;
  // Both numbers must match exactly; a higher minor is refused just like a lower one, even with a
  // known interface name.
  if (name != nullptr && major == kMajor && minor == kMinor) {
    for (const char *iface : kInterfaces) accepted = accepted || strcmp(name, iface) == 0;
  }
  IPCThread *caller = IPC_CurrentCaller();
  if (accepted && caller != nullptr) {
    // The caller's record holds its own copy of the name. Freeing the old copy first lets a second
    // accepted query replace it without a leak; a refused query leaves both name and version row
    // as they were.
    free(caller->interfaceName);
    caller->interfaceName = UTIL_SAFE_STRDUP(name);
    caller->versionRow = IPCVersionNewest();
  }
  Log_Printf("IPC %s version: %s returning %d.%d to %s that tried %d.%d\n",
             name != nullptr ? name : "(null)", IPC_MyThreadName(), kMajor, kMinor, CallerName(),
             major, minor);
  return accepted ? 1 : 0;
}

void Farewell(IPCCall &) {
  IPCThread *c = IPC_CurrentCaller();
  if (c != nullptr) IPC_NoteFarewell(c);
}

void Nothing(IPCCall &) {}

int32_t CallerID(IPCCall &) {
  IPCThread *c = IPC_CurrentCaller();
  // Without a current caller the answer is 0, not an error.
  return c != nullptr ? c->id : 0;
}

int32_t CurrentThreadID(IPCCall &) { return IPC_MyThreadID(); }

// An id that matches no thread gives a null string as the result.
const char *ThreadIDUsername(IPCCall &call) {
  IPCThread *t = IPC_FindThreadByID(call.Int(0));
  return t != nullptr ? IPC_GetThreadUsername(t) : nullptr;
}

void AtomicIn(IPCCall &call) {
  uint32_t len;
  call.Blob(5, &len);
}

void AtomicOut(IPCCall &call) {
  call.SetBool(0, true);
  call.SetInt(1, kTestInt);
  call.SetDouble(2, kTestDouble);
  call.SetInt64(3, kTestInt64);
  call.SetString(4, kTestString);
  // The size is in bytes, not elements: five 4-byte integers make 20.
  call.SetBlob(5, kTestBlob, sizeof kTestBlob);
}

// Inputs and outputs are numbered separately, so writing output 0 first still leaves input 0 to be
// returned.
int32_t AtomicMixed1(IPCCall &call) {
  call.SetDouble(0, kTestDouble);
  call.SetBool(1, true);
  call.SetBlob(2, kTestBlob, sizeof kTestBlob);
  return call.Int(0);
}

double AtomicMixed2(IPCCall &call) {
  call.SetInt(0, kTestInt);
  call.SetInt64(1, kTestInt64);
  call.SetString(2, kTestString);
  return call.Double(0);
}

double ArrayMixed1(IPCCall &call) {
  call.SetInt(0, kTestInt);
  call.SetInt64(1, kTestInt64);
  call.SetString(2, kTestString);
  std::vector<double> d = call.DoubleArray(0);
  // Only the first element comes back; the check keeps an empty array from being indexed and gives
  // 0.0 instead.
  return d.empty() ? 0.0 : d[0];
}

double ArrayMixed2(IPCCall &call) {
  static const int32_t ints[] = {18, 19, 20};
  static const int64_t longs[] = {0x1234567890ABCDEFll, 0x1122334455667788ll,
                                  0x1111222233334444ll};
  // The null is the third element, not a terminator: the count passed below is 3 and includes it.
  static const char *const strs[] = {"s1", "s2", nullptr};
  call.SetIntArray(0, ints, 3);
  call.SetInt64Array(1, longs, 3);
  call.SetStringArray(2, strs, 3);
  return call.Double(0);
}

int32_t ArrayMixed3(IPCCall &call) {
  static const double doubles[] = {0.45, 1.45, 12.0, 75.5};
  static const bool bools[] = {true, false, true, true, true};
  // The test data holds four doubles: the count says four.
  call.SetDoubleArray(0, doubles, 4);
  call.SetBoolArray(1, bools, 5);
  call.SetString(2, kTestString);
  return call.Int(1);
}

int32_t ReturnInt(IPCCall &call) { return call.Int(0); }
double ReturnDouble(IPCCall &call) { return call.Double(0); }
const char *ReturnString(IPCCall &call) { return call.Str(0); }

}  // namespace

// Types 170 to 179, the test calls, are registered with testMask and the others with 0, so the
// argument affects the test calls alone.
void IPC_RegisterBuiltinHandlers(uint32_t testMask) {
  ORKfer_SetHandlerInt(IPC_MSG_INITIAL, 0, InitialMessage);
  ORKfer_SetHandlerInt(IPC_MSG_QUERY_INTERFACE, 0, QueryInterface);
  ORKfer_SetHandler(IPC_MSG_FAREWELL, 0, Farewell);
  ORKfer_SetHandler(180, 0, Nothing);
  ORKfer_SetHandler(200, 0, Nothing);
  ORKfer_SetHandlerInt(IPC_MSG_CALLER_ID, 0, CallerID);
  ORKfer_SetHandlerInt(IPC_MSG_GET_CURRENT_THREAD_ID, 0, CurrentThreadID);
  ORKfer_SetHandlerString(IPC_MSG_GET_THREAD_ID_USERNAME, 0, ThreadIDUsername);
  ORKfer_SetHandler(170, testMask, AtomicIn);
  ORKfer_SetHandler(171, testMask, AtomicOut);
  ORKfer_SetHandlerInt(172, testMask, AtomicMixed1);
  ORKfer_SetHandlerDouble(173, testMask, AtomicMixed2);
  ORKfer_SetHandlerDouble(174, testMask, ArrayMixed1);
  ORKfer_SetHandlerDouble(175, testMask, ArrayMixed2);
  ORKfer_SetHandlerInt(176, testMask, ArrayMixed3);
  ORKfer_SetHandlerInt(177, testMask, ReturnInt);
  ORKfer_SetHandlerDouble(178, testMask, ReturnDouble);
  ORKfer_SetHandlerString(179, testMask, ReturnString);
}
