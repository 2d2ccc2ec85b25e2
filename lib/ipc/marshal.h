// Marshal owns the legacy IPC payload encoding: signature strings, values
// laid out by them, the typed call record a handler receives and its reply.
// Framing and dispatch call it; it never reads or writes a descriptor, and
// it never trusts a payload: every count and length is checked against the
// bytes that remain before anything is sized or allocated.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <forward_list>
#include <string>
#include <vector>

#include "ipc/ipcbuffer.h"
#include "misc/fatal.h"

// Argument words of one message may not exceed this (pointers count as one).
constexpr int IPC_MAX_ARG_WORDS = 15;
constexpr int IPC_MAX_WORDS = 16;

// One value of a payload, array items together with their count. Values
// decoded from a payload point into it (strings, blobs, array elements in
// wire layout); values to encode point at the sender's storage.
struct IPCValue {
  char type = 0;   // d a f l s b
  char dir = 0;    // the item's direction letter
  bool array = false;
  int32_t i = 0;   // d; a (0 or 1); an array's count
  int64_t l = 0;
  double f = 0;
  const char *str = nullptr;   // s; null is the null string
  const void *data = nullptr;  // b: its bytes; array: the elements (d f l a in wire layout)
  uint32_t len = 0;            // b: its byte count
  std::vector<const char *> strs;  // string arrays
};

// The parts of a declared signature.
struct IPCSignatureParts {
  std::string args;
  std::string reply;
  bool hasReply = false;
  int argWords = 0;
  int replyWords = 0;
};
// Splits at the first item whose direction is < & | or $; false when the
// text is not a well-formed signature.
bool ORKferSplitSignature(const char *sig, IPCSignatureParts *parts);

// Appends the values, one per signature item (array items with their count
// as one), to the payload; the buffer may move to a larger class.
IPCMessageBuffer *ORKfer_MarshalValues(const char *sig, IPCMessageBuffer *buf,
                                       const IPCValue *values, size_t count);
// Reads a sender's argument list (C types by signature: d/a int, f double,
// l int64_t, s const char *, b pointer and int length, arrays pointer and int
// count) into values that point at the sender's storage.
void ORKferValuesFromArgs(const char *argSig, va_list *args, std::vector<IPCValue> *values);
// Decodes a payload; true only when it is well-formed and consumed exactly.
// On false, values holds whatever was decoded before the fault. The list's
// elements are reused: a list kept from call to call costs no allocation.
bool ORKfer_Unmarshal(const char *sig, const uint8_t *payload, uint32_t length,
                      std::vector<IPCValue> *values);
// The same into the first *count elements of a list that may be longer
// (its other elements are left as they are): dispatch keeps one list for
// messages of every size.
bool ORKferUnmarshalInto(const char *sig, const uint8_t *payload, uint32_t length,
                         std::vector<IPCValue> *values, size_t *count);
// Stores decoded reply values through a caller's reply pointers (d int32_t*,
// a char*, f double*, l int64_t*, s char** (new heap copy, null for a null
// string), b void** and uint32_t*, arrays element-pointer pointer (new heap
// array) and int32_t* count). The caller owns every allocation.
void ORKferStoreReply(const char *replySig, const std::vector<IPCValue> &values, va_list *ptrs);

// What a handler gets: its arguments, typed and checked against the
// message's signature, and the reply slots it fills. A type mismatch is a
// local programming error (fatal check).
class IPCCall {
 public:
  // args are the decoded arguments, which the caller keeps while the call
  // lives; replies receives one zeroed slot per reply value (the caller's
  // list, reused from call to call, so that a call allocates nothing).
  IPCCall(int number, const char *replySig, const IPCValue *args, size_t argCount,
          std::vector<IPCValue> *replies);
  int Number() const { return number_; }
  size_t ArgCount() const { return argCount_; }

  // Inline: handlers read their arguments on every message.
  int32_t Int(size_t i) const { return Arg(i, 'd', false).i; }
  bool Bool(size_t i) const { return Arg(i, 'a', false).i != 0; }
  double Double(size_t i) const { return Arg(i, 'f', false).f; }
  int64_t Int64(size_t i) const { return Arg(i, 'l', false).l; }
  const char *Str(size_t i) const { return Arg(i, 's', false).str; }
  const uint8_t *Blob(size_t i, uint32_t *len) const;
  uint32_t ArrayCount(size_t i) const;
  std::vector<int32_t> IntArray(size_t i) const;
  std::vector<double> DoubleArray(size_t i) const;
  std::vector<int64_t> Int64Array(size_t i) const;
  std::vector<bool> BoolArray(size_t i) const;
  std::vector<const char *> StringArray(size_t i) const;

  // Reply slots, numbered over the reply part's values (<v not counted).
  size_t ReplyCount() const { return replyCount_; }
  void SetInt(size_t k, int32_t v);
  void SetBool(size_t k, bool v);
  void SetDouble(size_t k, double v);
  void SetInt64(size_t k, int64_t v);
  void SetString(size_t k, const char *v);  // copied; null is the null string
  void SetBlob(size_t k, const void *data, uint32_t len);
  void SetIntArray(size_t k, const int32_t *v, uint32_t count);
  void SetDoubleArray(size_t k, const double *v, uint32_t count);
  void SetInt64Array(size_t k, const int64_t *v, uint32_t count);
  void SetBoolArray(size_t k, const bool *v, uint32_t count);
  void SetStringArray(size_t k, const char *const *v, uint32_t count);
  const IPCValue *Replies() const { return replies_->data(); }
  // The last reply value's type letter (0 when the reply part has none).
  char LastReplyType() const;

 private:
  const IPCValue &Arg(size_t i, char type, bool array) const {
    ASSERT(i < argCount_ && args_[i].type == type && args_[i].array == array);
    return args_[i];
  }
  IPCValue &Reply(size_t k, char type, bool array);
  const void *Keep(const void *data, size_t bytes);

  int number_;
  const IPCValue *args_;
  size_t argCount_;
  std::vector<IPCValue> *replies_;  // the first replyCount_ are this call's
  size_t replyCount_;
  std::forward_list<std::string> kept_;  // no allocation until something is kept
};

struct IPCMessageEntry;

// Runs message number's handler on the call; returns the reply frame's
// buffer (payload only) or null when the message has no reply part.
IPCMessageBuffer *ORKfer_InvokeHandler(int number, IPCCall *call);
// The same with the message's row, as dispatch already holds it.
IPCMessageBuffer *ORKferInvokeRow(IPCMessageEntry *row, int number, IPCCall *call);
// The reply frame's buffer built from the call's reply slots as they stand
// (zeroed until a handler sets them), or null without the row's reply part.
IPCMessageBuffer *ORKferMarshalRowReply(const IPCMessageEntry *row, const IPCCall &call);
