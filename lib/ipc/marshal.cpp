/*
 * Turns typed values into message payloads and back, driven by signatures made of letter pairs: a
 * direction, then a type. Sending collects C varargs into IPCValue records and appends them to a
 * buffer; receiving checks the payload and fills such records with pointers into it, so the
 * payload must outlive them. IPCCall gives a handler its arguments and a reply list already shaped
 * by the signature, and ORKferInvokeRow runs the handler and marshals that list. An array takes
 * two pairs in a signature, elements then count, but one value in a list, and a 'v' pair takes
 * none.
 */
#include "ipc/marshal.h"

#include <cstdlib>
#include <cstring>

#include "ipc/msgtable.h"
#include "misc/fatal.h"
#include "runtime/log.h"

namespace {

// An item with one of these letters is followed by its count item, so each walk over a signature
// has to step over two pairs for it.
bool IsArrayDir(char d) { return d == '*' || d == '&' || d == '$'; }
// The first of these letters in a signature starts the reply part.
bool IsReplyDir(char d) { return d == '<' || d == '&' || d == '|' || d == '$'; }
bool IsDirLetter(char d) { return d == '>' || d == '<' || d == '*' || d == '&' || d == '$' || d == '|'; }

size_t ElementSize(char type) { return (type == 'f' || type == 'l') ? 8 : 4; }

// Wire bytes of an array's elements other than strings.
uint64_t ArrayWireBytes(char type, uint64_t count) {
  // Booleans take one byte each, rounded up to a multiple of 4: 5 of them take 8 bytes. The 64-bit
  // arithmetic keeps a huge count from wrapping before it is checked.
  if (type == 'a') return (count + 3) / 4 * 4;
  return count * ElementSize(type);
}

// Copied with memcpy because strings and blobs are not padded, so the value after them can sit at
// an odd address.
void PutLE32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }
uint32_t GetLE32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

// Appends raw bytes at the payload's end, growing the buffer as needed.
struct Writer {
  // Growing may replace the buffer, so after writing the caller must go on with this pointer and
  // not the one it passed in. The buffer's own length is not updated here; ORKfer_MarshalValues
  // sets it at the end.
  IPCMessageBuffer *buf;
  uint32_t pos;

  // The returned pointer is good only until the next Reserve, which may move the payload. The
  // bytes are not cleared, so the caller must fill all n of them.
  uint8_t *Reserve(uint64_t n) {
    // A local message larger than the largest buffer is a programming error.
    ASSERT(pos + n <= IPC_MAX_PAYLOAD);
    uint32_t need = static_cast<uint32_t>(pos + n);
    if (need > buf->capacity) buf = IPC_GrowBuffer(buf, need, pos);
    // Taken after the growth, since the payload address may have changed.
    uint8_t *p = buf->Payload() + pos;
    pos = need;
    return p;
  }
  void Put32(uint32_t v) { PutLE32(Reserve(4), v); }
  void PutBytes(const void *data, uint32_t n) {
    uint8_t *p = Reserve(n);
    if (n != 0) memcpy(p, data, n);
  }
  // Length 0 stands for null, which keeps it apart from an empty text of length 1. "abc" is
  // written as the number 4 and then four bytes, the NUL included.
  void PutString(const char *s) {
    if (s == nullptr) {
      Put32(0);
      return;
    }
    uint32_t n = static_cast<uint32_t>(strlen(s) + 1);
    Put32(n);
    PutBytes(s, n);
  }
};

void MarshalScalar(Writer &w, const IPCValue &v) {
  switch (v.type) {
    case 'd':
      w.Put32(static_cast<uint32_t>(v.i));
      break;
    case 'a':
      // Any nonzero value is sent as 1, in a full 4-byte word.
      w.Put32(v.i != 0 ? 1u : 0u);
      break;
    case 'f':
      w.PutBytes(&v.f, 8);
      break;
    case 'l':
      w.PutBytes(&v.l, 8);
      break;
    case 's':
      w.PutString(v.str);
      break;
    case 'b':
      // The length goes first and the bytes follow without padding: a blob of 3 takes 7 bytes.
      w.Put32(v.len);
      w.PutBytes(v.data, v.len);
      break;
    default:  // v and letters without a value write nothing
      break;
  }
}

// The count goes first, taken from v.i and not from the size of a list. Three doubles take 4 + 24
// bytes, five booleans 4 + 8.
void MarshalArray(Writer &w, char dir, const IPCValue &v) {
  uint32_t count = static_cast<uint32_t>(v.i);
  w.Put32(count);
  if (v.type == 's') {
    // String arrays sent with '*' carry one zero word per element between the count and the texts;
    // UnmarshalArray skips such words when told there is a gap.
    if (dir == '*') memset(w.Reserve(4ull * count), 0, 4ull * count);
    for (uint32_t k = 0; k < count; k++) {
      // A list shorter than the count is filled up with nulls, so the reader still finds as many
      // strings as the count says.
      w.PutString(k < v.strs.size() ? v.strs[k] : nullptr);
    }
    return;
  }
  uint64_t bytes = ArrayWireBytes(v.type, count);
  uint8_t *p = w.Reserve(bytes);
  if (v.type == 'a') {
    // One byte per element; the pad bytes are zero, never read from the sender.
    memset(p, 0, bytes);
    if (count != 0) memcpy(p, v.data, count);
  } else if (bytes != 0) {
    memcpy(p, v.data, bytes);
  }
}

// Reads values off a payload with every length checked against what remains.
struct Reader {
  // Moves forward over borrowed bytes. The pointers it hands out lead into the payload, and no
  // text or blob is copied.
  const uint8_t *p;
  uint32_t left;

  bool Get32(uint32_t *v) {
    if (left < 4) return false;
    *v = GetLE32(p);
    p += 4;
    left -= 4;
    return true;
  }
  bool Take(uint64_t n, const uint8_t **out) {
    // Compared in 64 bits before the cast below, so a size above 4 GB cannot wrap into one that
    // seems to fit.
    if (n > left) return false;
    *out = p;
    p += n;
    left -= static_cast<uint32_t>(n);
    return true;
  }
  bool GetString(const char **s) {
    uint32_t n;
    const uint8_t *bytes;
    if (!Get32(&n) || !Take(n, &bytes)) return false;
    // Null comes back as null. Leaving here also keeps bytes[n - 1] from being read with n at 0.
    if (n == 0) {
      *s = nullptr;
      return true;
    }
    // The length counts the text and its one NUL. A NUL inside would hide
    // the rest from every reader, and the value would not survive a round
    // trip: the sender did not mean it.
    if (bytes[n - 1] != 0 || memchr(bytes, 0, n - 1) != nullptr) return false;
    *s = reinterpret_cast<const char *>(bytes);
    return true;
  }
};

bool UnmarshalScalar(Reader &r, IPCValue *v) {
  const uint8_t *bytes;
  uint32_t n;
  switch (v->type) {
    case 'd':
      if (!r.Get32(&n)) return false;
      v->i = static_cast<int32_t>(n);
      return true;
    case 'a':
      // Four bytes are consumed but only the first decides the value.
      if (!r.Take(4, &bytes)) return false;
      v->i = bytes[0] != 0 ? 1 : 0;
      return true;
    case 'f':
      if (!r.Take(8, &bytes)) return false;
      memcpy(&v->f, bytes, 8);
      return true;
    case 'l':
      if (!r.Take(8, &bytes)) return false;
      memcpy(&v->l, bytes, 8);
      return true;
    case 's':
      return r.GetString(&v->str);
    case 'b':
      if (!r.Get32(&n) || !r.Take(n, &bytes)) return false;
      v->len = n;
      // An empty blob gets a null pointer, so code that uses it must go by the length.
      v->data = n != 0 ? bytes : nullptr;
      return true;
    case 'v':
      return true;
    default:  // the nested format and unknown letters are not accepted
      return false;
  }
}

bool UnmarshalArray(Reader &r, bool gap, IPCValue *v) {
  uint32_t count;
  if (!r.Get32(&count)) return false;
  // Blobs, 'v' and nested formats have no array form.
  if (v->type != 'd' && v->type != 'a' && v->type != 'f' && v->type != 'l' && v->type != 's') {
    return false;
  }
  v->i = static_cast<int32_t>(count);
  // Checked before anything is sized by the count: every element takes at
  // least one byte on the wire (a string at least its 4-byte length).
  uint64_t least = v->type == 's' ? (gap ? 8ull : 4ull) * count : ArrayWireBytes(v->type, count);
  // A count above the int range would turn negative in v.i and is refused. With a gap a string
  // needs at least 8 bytes, 4 in the gap and 4 for its length, so a count of 100 is refused unless
  // 800 bytes remain, and the list is never resized for it.
  if (static_cast<int32_t>(count) < 0 || least > r.left) return false;
  if (count == 0) return true;
  const uint8_t *bytes;
  if (v->type != 's') {
    if (!r.Take(ArrayWireBytes(v->type, count), &bytes)) return false;
    v->data = bytes;
    return true;
  }
  // The gap words are stepped over and their content is ignored.
  if (gap && !r.Take(4ull * count, &bytes)) return false;
  v->strs.resize(count);
  for (uint32_t k = 0; k < count; k++) {
    if (!r.GetString(&v->strs[k])) return false;
  }
  return true;
}

// Element k of a list, made blank for a value of type and direction; the
// list grows by one when k is its end. Elements are reused, not rebuilt.
IPCValue &Slot(std::vector<IPCValue> *list, size_t k, char dir, char type) {
  // k may be at most the list's size. Growing can move the elements, so a reference from an
  // earlier call must not be used after this one.
  if (k == list->size()) list->emplace_back();
  IPCValue &v = (*list)[k];
  v.type = type;
  v.dir = dir;
  v.array = false;
  v.i = 0;
  v.l = 0;
  v.f = 0;
  v.str = nullptr;
  v.data = nullptr;
  v.len = 0;
  // Clearing keeps the storage for the next string array that lands in this slot.
  if (!v.strs.empty()) v.strs.clear();
  return v;
}

int WordsOf(char type) { return (type == 'f' || type == 'l' || type == 'b') ? 2 : (type == 'v' ? 0 : 1); }

}  // namespace

// Checks a signature and cuts it at the first reply item; everything from there on is reply.
// ">d>s<d" gives args ">d>s" with 2 words and reply "<d" with 1. On failure parts is left blank,
// because it is reset first and filled only after the whole text has passed.
bool ORKferSplitSignature(const char *sig, IPCSignatureParts *parts) {
  *parts = IPCSignatureParts();
  size_t n = strlen(sig);
  if (n % 2 != 0) return false;
  size_t split = n;
  for (size_t i = 0; i < n; i += 2) {
    char d = sig[i], t = sig[i + 1];
    // The space is in the accepted set, so it is ruled out separately. The nested format '.'
    // passes here, though UnmarshalScalar refuses it.
    if (!IsDirLetter(d) || strchr("dafl sbv.", t) == nullptr || t == ' ') return false;
    if (IsArrayDir(d)) {
      // An array must be followed by its count, whose type has to be 'd'. The count's own
      // direction letter is checked on the next turn of the loop.
      if (i + 2 >= n || sig[i + 3] != 'd') return false;
    }
    if (split == n && IsReplyDir(d)) split = i;
  }
  parts->args.assign(sig, split);
  parts->hasReply = split < n;
  if (parts->hasReply) parts->reply.assign(sig + split);
  for (size_t i = 0; i < parts->args.size(); i += 2) {
    char d = parts->args[i];
    // An array counts as a pointer and a count, and the count item is then skipped so that it is
    // not added again.
    parts->argWords += IsArrayDir(d) ? 2 : WordsOf(parts->args[i + 1]);
    if (IsArrayDir(d)) i += 2;
  }
  for (size_t i = 0; i < parts->reply.size(); i += 2) {
    char t = parts->reply[i + 1];
    // The count item is not skipped here: it adds its own 1, so an array comes to 2, matching the
    // two pointers ORKferStoreReply takes for one.
    if (strchr("adfls", t) != nullptr) parts->replyWords += 1;
    if (t == 'b') parts->replyWords += 2;
  }
  return true;
}

// Appends after the bytes already in buf and returns the buffer to use from then on, which may be
// a different one. How a value is written follows its own type field; the signature decides which
// items are arrays and which are 'v'.
IPCMessageBuffer *ORKfer_MarshalValues(const char *sig, IPCMessageBuffer *buf,
                                       const IPCValue *values, size_t count) {
  Writer w{buf, buf->Length()};
  size_t vi = 0;
  for (const char *p = sig; p[0] != 0 && p[1] != 0; p += 2) {
    if (p[1] == 'v') continue;
    // Running out of values means the list was not built for this signature.
    ASSERT(vi < count);
    if (IsArrayDir(p[0])) {
      MarshalArray(w, p[0], values[vi++]);
      p += 2;  // the count item travels with the array
    } else {
      MarshalScalar(w, values[vi++]);
    }
  }
  w.buf->SetLength(w.pos);
  return w.buf;
}

// Reads the arguments in signature order, an array as pointer then count. Strings, blobs and
// elements are borrowed, so the caller's data must stay in place until it is marshalled. The
// va_list comes by pointer, so the position moves on for the caller as well.
void ORKferValuesFromArgs(const char *argSig, va_list *args, std::vector<IPCValue> *values) {
  values->clear();
  for (const char *p = argSig; p[0] != 0 && p[1] != 0; p += 2) {
    if (p[1] == 'v') continue;
    IPCValue v;
    v.dir = p[0];
    v.type = p[1];
    if (IsArrayDir(p[0])) {
      v.array = true;
      v.data = va_arg(*args, const void *);
      v.i = va_arg(*args, int);
      if (v.type == 's') {
        const char *const *strs = static_cast<const char *const *>(v.data);
        // Only the pointers are copied, not the texts; a negative count gives an empty list.
        v.strs.assign(strs, strs + (v.i > 0 ? v.i : 0));
      }
      p += 2;
    } else {
      switch (v.type) {
        case 'd':
        case 'a':
          // A boolean is read as int because C promotes small types passed through varargs.
          v.i = va_arg(*args, int);
          break;
        case 'f':
          v.f = va_arg(*args, double);
          break;
        case 'l':
          v.l = va_arg(*args, int64_t);
          break;
        case 's':
          v.str = va_arg(*args, const char *);
          break;
        case 'b':
          v.data = va_arg(*args, const void *);
          v.len = static_cast<uint32_t>(va_arg(*args, int));
          break;
        default:  // no declared message sends a nested format
          NOT_IMPLEMENTED();
      }
    }
    values->push_back(std::move(v));
  }
}

// Trims the list to the values that were read in full, which also drops a slot left half filled by
// a failure.
bool ORKfer_Unmarshal(const char *sig, const uint8_t *payload, uint32_t length,
                      std::vector<IPCValue> *values) {
  size_t count = 0;
  bool ok = ORKferUnmarshalInto(sig, payload, length, values, &count);
  values->resize(count);
  return ok;
}

// Reuses the caller's list from message to message. Elements at and beyond *count may be left over
// from an earlier one, so the caller must go by *count and not by the list's size.
bool ORKferUnmarshalInto(const char *sig, const uint8_t *payload, uint32_t length,
                         std::vector<IPCValue> *values, size_t *count) {
  Reader r{payload, length};
  size_t k = 0;
  bool ok = true;
  for (const char *p = sig; p[0] != 0; p += 2) {
    // An odd letter at the end has no type and fails the whole signature.
    if (p[1] == 0) {
      ok = false;
      break;
    }
    IPCValue &v = Slot(values, k, p[0], p[1]);
    if (IsArrayDir(p[0])) {
      if (p[2] == 0 || p[3] != 'd') {
        ok = false;
        break;
      }
      v.array = true;
      // The count item's direction decides about the gap: with '<' or '&' there is none, with
      // other letters a string array is read as having one.
      bool outArray = p[2] == '<' || p[2] == '&';
      if (!UnmarshalArray(r, v.type == 's' && !outArray, &v)) {
        ok = false;
        break;
      }
      p += 2;
    } else if (!UnmarshalScalar(r, &v)) {
      ok = false;
      break;
    }
    // A 'v' keeps no slot; the next item takes it over.
    if (v.type != 'v') k++;
  }
  *count = k;
  // Bytes left over are an error as well: ">d" accepts a payload of 4 bytes and refuses one of 8.
  return ok && r.left == 0;
}

// Copies the reply into heap memory that the caller then owns, since the values only point at
// bytes held elsewhere. ptrs supplies the destinations in signature order: two for an array or a
// blob, one for any other value. Destinations of scalars and blobs must not be null.
void ORKferStoreReply(const char *replySig, const std::vector<IPCValue> &values, va_list *ptrs) {
  size_t vi = 0;
  for (const char *p = replySig; p[0] != 0 && p[1] != 0; p += 2) {
    if (p[1] == 'v') continue;
    ASSERT(vi < values.size());
    const IPCValue &v = values[vi++];
    if (IsArrayDir(p[0])) {
      p += 2;
      void **elems = va_arg(*ptrs, void **);
      int32_t *countOut = va_arg(*ptrs, int32_t *);
      uint32_t count = static_cast<uint32_t>(v.i);
      void *copy = nullptr;
      if (count != 0) {
        if (v.type == 's') {
          // Zeroed memory means that null strings need no store of their own.
          char **strs = static_cast<char **>(calloc(count, sizeof(char *)));
          ASSERT_MEM_ALLOC(strs);
          for (uint32_t k = 0; k < count; k++) {
            if (v.strs[k] != nullptr) {
              strs[k] = strdup(v.strs[k]);
              ASSERT_MEM_ALLOC(strs[k]);
            }
          }
          copy = strs;
        } else {
          size_t bytes = ArrayWireBytes(v.type, count);
          // For booleans this is the padded size: 5 elements get 8 bytes, of which 5 are copied.
          copy = calloc(1, bytes);
          ASSERT_MEM_ALLOC(copy);
          // Booleans: exactly their bytes; the padding stays zero.
          memcpy(copy, v.data, v.type == 'a' ? count : bytes);
        }
      }
      if (elems != nullptr) *elems = copy;
      else free(copy);
      if (countOut != nullptr) *countOut = v.i;
      continue;
    }
    switch (v.type) {
      case 'd':
        *va_arg(*ptrs, int32_t *) = v.i;
        break;
      case 'a':
        *va_arg(*ptrs, char *) = static_cast<char>(v.i);
        break;
      case 'f':
        *va_arg(*ptrs, double *) = v.f;
        break;
      case 'l':
        *va_arg(*ptrs, int64_t *) = v.l;
        break;
      case 's': {
        char *copy = nullptr;
        if (v.str != nullptr) {
          copy = strdup(v.str);
          ASSERT_MEM_ALLOC(copy);
        }
        *va_arg(*ptrs, char **) = copy;
        break;
      }
      case 'b': {
        void *copy = nullptr;
        // An empty blob is stored as null with length 0.
        if (v.len != 0) {
          copy = malloc(v.len);
          ASSERT_MEM_ALLOC(copy);
          memcpy(copy, v.data, v.len);
        }
        *va_arg(*ptrs, void **) = copy;
        *va_arg(*ptrs, uint32_t *) = v.len;
        break;
      }
      default:
        NOT_REACHED();
    }
  }
}

// Shapes the reply list before the handler runs: each slot has its type and is blank. A handler
// that sets nothing therefore replies with zeros, nulls and empty arrays. The list belongs to the
// caller and may be longer than replyCount_.
IPCCall::IPCCall(int number, const char *replySig, const IPCValue *args, size_t argCount,
                 std::vector<IPCValue> *replies)
    : number_(number), args_(args), argCount_(argCount), replies_(replies), replyCount_(0) {
  for (const char *p = replySig != nullptr ? replySig : ""; p[0] != 0 && p[1] != 0; p += 2) {
    if (p[1] == 'v') continue;
    IPCValue &v = Slot(replies_, replyCount_++, p[0], p[1]);
    if (IsArrayDir(p[0])) {
      v.array = true;
      p += 2;
    }
  }
}

// k counts values, not signature pairs: in "<d&s<d<a" the string array is 1 and the boolean is 2.
// A setter of the wrong type, or one used on an array in place of a scalar, stops at the checks.
IPCValue &IPCCall::Reply(size_t k, char type, bool array) {
  ASSERT(k < replyCount_);
  IPCValue &v = (*replies_)[k];
  ASSERT(v.type == type && v.array == array);
  return v;
}

// Copies the data so that a handler may pass locals or buffers it is about to free. Adding at the
// front leaves earlier copies where they are, so pointers already stored in replies stay good for
// as long as the call object lives.
const void *IPCCall::Keep(const void *data, size_t bytes) {
  kept_.emplace_front(static_cast<const char *>(data), bytes);
  return kept_.front().data();
}


// The pointer is the argument's own, not a copy.
const uint8_t *IPCCall::Blob(size_t i, uint32_t *len) const {
  const IPCValue &v = Arg(i, 'b', false);
  *len = v.len;
  return static_cast<const uint8_t *>(v.data);
}

// Checks only that the argument is an array, so it serves every element type.
uint32_t IPCCall::ArrayCount(size_t i) const {
  ASSERT(i < argCount_ && args_[i].array);
  return static_cast<uint32_t>(args_[i].i);
}

namespace {
template <typename T>
std::vector<T> CopyElements(const IPCValue &v) {
  std::vector<T> out(static_cast<uint32_t>(v.i));
  // Bytes are copied because the elements may be unaligned in the payload. An empty array may have
  // a null data pointer, so it is skipped.
  if (!out.empty()) memcpy(out.data(), v.data, out.size() * sizeof(T));
  return out;
}
}  // namespace

std::vector<int32_t> IPCCall::IntArray(size_t i) const { return CopyElements<int32_t>(Arg(i, 'd', true)); }
std::vector<double> IPCCall::DoubleArray(size_t i) const { return CopyElements<double>(Arg(i, 'f', true)); }
std::vector<int64_t> IPCCall::Int64Array(size_t i) const { return CopyElements<int64_t>(Arg(i, 'l', true)); }

std::vector<bool> IPCCall::BoolArray(size_t i) const {
  const IPCValue &v = Arg(i, 'a', true);
  std::vector<bool> out(static_cast<uint32_t>(v.i));
  const uint8_t *b = static_cast<const uint8_t *>(v.data);
  // Elements are single bytes here, and any nonzero byte counts as true.
  for (size_t k = 0; k < out.size(); k++) out[k] = b[k] != 0;
  return out;
}

// The vector is a copy, but the texts stay where the argument has them, and entries may be null.
std::vector<const char *> IPCCall::StringArray(size_t i) const { return Arg(i, 's', true).strs; }

// This and the setters below overwrite the slot, so the last call for an index wins.
void IPCCall::SetInt(size_t k, int32_t v) { Reply(k, 'd', false).i = v; }
void IPCCall::SetBool(size_t k, bool v) { Reply(k, 'a', false).i = v ? 1 : 0; }
void IPCCall::SetDouble(size_t k, double v) { Reply(k, 'f', false).f = v; }
void IPCCall::SetInt64(size_t k, int64_t v) { Reply(k, 'l', false).l = v; }

void IPCCall::SetString(size_t k, const char *v) {
  IPCValue &r = Reply(k, 's', false);
  // The NUL is copied along, since MarshalScalar measures the text again with strlen.
  r.str = v != nullptr ? static_cast<const char *>(Keep(v, strlen(v) + 1)) : nullptr;
}

void IPCCall::SetBlob(size_t k, const void *data, uint32_t len) {
  IPCValue &r = Reply(k, 'b', false);
  r.data = len != 0 ? Keep(data, len) : nullptr;
  r.len = len;
}

void IPCCall::SetIntArray(size_t k, const int32_t *v, uint32_t count) {
  IPCValue &r = Reply(k, 'd', true);
  // The size is computed in 64 bits, so a large count does not wrap.
  r.data = Keep(v, 4ull * count);
  r.i = static_cast<int32_t>(count);
}

void IPCCall::SetDoubleArray(size_t k, const double *v, uint32_t count) {
  IPCValue &r = Reply(k, 'f', true);
  r.data = Keep(v, 8ull * count);
  r.i = static_cast<int32_t>(count);
}

void IPCCall::SetInt64Array(size_t k, const int64_t *v, uint32_t count) {
  IPCValue &r = Reply(k, 'l', true);
  r.data = Keep(v, 8ull * count);
  r.i = static_cast<int32_t>(count);
}

void IPCCall::SetBoolArray(size_t k, const bool *v, uint32_t count) {
  IPCValue &r = Reply(k, 'a', true);
  // Built as one byte of 0 or 1 per element, the form in which MarshalArray copies booleans.
  std::string bytes(count, '\0');
  for (uint32_t j = 0; j < count; j++) bytes[j] = v[j] ? 1 : 0;
  r.data = Keep(bytes.data(), count);
  r.i = static_cast<int32_t>(count);
}

void IPCCall::SetStringArray(size_t k, const char *const *v, uint32_t count) {
  IPCValue &r = Reply(k, 's', true);
  // Drops the strings of an earlier call for the same index, so that the list's size stays equal
  // to the count.
  r.strs.clear();
  for (uint32_t j = 0; j < count; j++) {
    r.strs.push_back(v[j] != nullptr ? static_cast<const char *>(Keep(v[j], strlen(v[j]) + 1))
                                     : nullptr);
  }
  r.i = static_cast<int32_t>(count);
}

// 0 means the signature has no reply value. ORKferInvokeRow uses this to tell a boolean result
// from an integer one, as both come from handlerInt.
char IPCCall::LastReplyType() const {
  return replyCount_ == 0 ? 0 : (*replies_)[replyCount_ - 1].type;
}

IPCMessageBuffer *ORKfer_InvokeHandler(int number, IPCCall *call) {
  IPCMessageEntry *row = ORKferRow(number);
  ASSERT(row != nullptr);
  return ORKferInvokeRow(row, number, call);
}

// Runs the first handler set in the row, in the order tested here. A returned value goes into the
// last reply slot, so a handler with further outputs sets the earlier ones itself through the
// call.
IPCMessageBuffer *ORKferInvokeRow(IPCMessageEntry *row, int number, IPCCall *call) {
  // With no reply values this wraps to the largest size_t. A plain handler never uses it, and a
  // handler that returns a value then fails the index check in Reply.
  size_t last = call->ReplyCount() - 1;
  if (row->handler != nullptr) {
    row->handler(*call);
  } else if (row->handlerInt != nullptr) {
    int32_t v = row->handlerInt(*call);
    // Only the low byte decides: 256 is stored as false, 257 as true.
    if (call->LastReplyType() == 'a') call->SetBool(last, (v & 0xff) != 0);
    else call->SetInt(last, v);
  } else if (row->handlerString != nullptr) {
    call->SetString(last, row->handlerString(*call));
  } else if (row->handlerDouble != nullptr) {
    call->SetDouble(last, row->handlerDouble(*call));
  } else if (row->handlerInt64 != nullptr) {
    call->SetInt64(last, row->handlerInt64(*call));
  } else {
    Log_Printf("NOT_REACHED: Message #%d (%s)\n", number, row->name != nullptr ? row->name : "");
    NOT_REACHED();
  }
  return ORKferMarshalRowReply(row, *call);
}

// Null means that the message has no reply at all. A reply of "<v" still gives a buffer, with an
// empty payload.
IPCMessageBuffer *ORKferMarshalRowReply(const IPCMessageEntry *row, const IPCCall &call) {
  if (!row->parts.hasReply) return nullptr;
  IPCMessageBuffer *reply = IPC_AllocBuffer(0);
  // Marshalling appends at the current length, so it has to start from 0.
  reply->SetLength(0);
  return ORKfer_MarshalValues(row->parts.reply.c_str(), reply, call.Replies(),
                              call.ReplyCount());
}
