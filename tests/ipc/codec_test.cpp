// The library's codec against golden bytes and the independent ipcwire codec,
// both directions, and the message table as declared.
#include <gtest/gtest.h>

#include <cstring>

#include "ipc/ipcmsgrows.h"
#include "ipc/marshal.h"
#include "ipc/msgtable.h"
#include "ipc_fixture.h"
#include "ipcwire.h"

namespace {

using ipcwire::Value;

// Writes two lowercase digits per byte with a space before each byte but the first, which is
// exactly how the golden table spells its payloads. The bytes 01 ff give "01 ff", and an empty
// payload gives an empty string, so encodings can be compared, and printed on failure, as text.
std::string Hex(const std::string &bytes) {
  static const char *digits = "0123456789abcdef";
  std::string out;
  // The element type must be unsigned: as a signed char, 0xfe would be negative and c >> 4 would
  // index before the start of digits.
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Reverses Hex: a space is skipped and two digits are taken at a time. Writing the test as i + 1 <
// size() keeps an empty string from wrapping below zero and leaves a lone last digit unread. A
// pair such as "zz" makes std::stoi throw.
std::string Bytes(const std::string &hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      i++;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// In these helpers 'd' and 'l' arrays both keep their elements as int64_t in ints; the type letter
// alone tells them apart, and LibValues narrows the 'd' ones to 32 bits.
Value IntArray(std::vector<int64_t> v) { Value x; x.type = 'd'; x.array = true; x.ints = v; return x; }
Value LongArray(std::vector<int64_t> v) { Value x; x.type = 'l'; x.array = true; x.ints = v; return x; }
Value DoubleArray(std::vector<double> v) { Value x; x.type = 'f'; x.array = true; x.doubles = v; return x; }
Value BoolArray(std::vector<uint8_t> v) { Value x; x.type = 'a'; x.array = true; x.bools = v; return x; }
// An element of std::nullopt stands for a null string, which has to stay distinct from "" all the
// way through encoding and decoding.
Value StrArray(std::vector<std::optional<std::string>> v) {
  Value x; x.type = 's'; x.array = true; x.strs = v; return x;
}

// The library's view of an ipcwire value (pointing into the test's storage).
struct LibValues {
  // These entries hold raw pointers, into the vector given to the constructor and into ints and
  // longs below. That vector must outlive this object, and so must not be a temporary.
  std::vector<IPCValue> values;
  // Value stores every integer as 64 bits, so 'd' arrays need a packed 32-bit copy here for
  // out.data to point at.
  std::vector<std::vector<int32_t>> ints;
  std::vector<std::vector<int64_t>> longs;
  explicit LibValues(const std::vector<Value> &in) {
    // One inner vector per input value is the most that can be added, so neither outer vector
    // reallocates while out.data points at the storage of its elements.
    ints.reserve(in.size());
    longs.reserve(in.size());
    for (const Value &v : in) {
      IPCValue out;
      out.type = v.type;
      out.array = v.array;
      if (v.array) {
        switch (v.type) {
          case 'd':
            ints.emplace_back(v.ints.begin(), v.ints.end());
            out.data = ints.back().data();
            // For an array, i carries the element count; it is not a value of its own.
            out.i = static_cast<int32_t>(v.ints.size());
            break;
          case 'l':
            longs.emplace_back(v.ints.begin(), v.ints.end());
            out.data = longs.back().data();
            out.i = static_cast<int32_t>(v.ints.size());
            break;
          case 'f':
            out.data = v.doubles.data();
            out.i = static_cast<int32_t>(v.doubles.size());
            break;
          case 'a':
            out.data = v.bools.data();
            out.i = static_cast<int32_t>(v.bools.size());
            break;
          case 's':
            for (const auto &s : v.strs) out.strs.push_back(s ? s->c_str() : nullptr);
            out.i = static_cast<int32_t>(v.strs.size());
            break;
        }
      } else {
        // The scalar fields are filled without looking at the type. For the int64 golden case, i
        // gets only the low half, 0xD00DF00D, while l holds the whole number.
        out.i = static_cast<int32_t>(v.i);
        out.l = v.i;
        out.f = v.f;
        out.str = v.s ? v.s->c_str() : nullptr;
        out.data = v.blob.data();
        out.len = static_cast<uint32_t>(v.blob.size());
      }
      values.push_back(std::move(out));
    }
  }
};

std::string LibEncode(const std::string &sig, const std::vector<Value> &values) {
  LibValues lib(values);
  IPCMessageBuffer *buf = IPC_AllocBuffer(0);
  // Marshalling returns the buffer to go on with, so the result must replace buf before the
  // payload is read or the buffer freed.
  buf = ORKfer_MarshalValues(sig.c_str(), buf, lib.values.data(), lib.values.size());
  // The payload is copied out before the buffer is freed, and by length, since it nearly always
  // contains zero bytes.
  std::string out(reinterpret_cast<const char *>(buf->Payload()), buf->Length());
  IPC_FreeBuffer(buf);
  return out;
}

// The library's decoded values, re-expressed as ipcwire values.
bool LibDecode(const std::string &sig, const std::string &payload, std::vector<Value> *out) {
  std::vector<IPCValue> values;
  if (!ORKfer_Unmarshal(sig.c_str(), reinterpret_cast<const uint8_t *>(payload.data()),
                        static_cast<uint32_t>(payload.size()), &values)) {
    return false;
  }
  // Reached only after a successful decode, so a refused payload leaves the caller's vector as it
  // was.
  out->clear();
  for (const IPCValue &v : values) {
    Value x;
    x.type = v.type;
    x.array = v.array;
    if (v.array) {
      const uint8_t *p = static_cast<const uint8_t *>(v.data);
      for (int k = 0; k < v.i; k++) {
        // memcpy is used because an array may start at any byte of the payload, for instance
        // behind a string of odd length, where reading through an int32_t or double pointer would
        // be undefined.
        if (v.type == 'd') { int32_t e; memcpy(&e, p + 4 * k, 4); x.ints.push_back(e); }
        if (v.type == 'l') { int64_t e; memcpy(&e, p + 8 * k, 8); x.ints.push_back(e); }
        if (v.type == 'f') { double e; memcpy(&e, p + 8 * k, 8); x.doubles.push_back(e); }
        if (v.type == 'a') x.bools.push_back(p[k]);
        if (v.type == 's') {
          x.strs.push_back(v.strs[k] ? std::optional<std::string>(v.strs[k]) : std::nullopt);
        }
      }
    } else {
      // Only 'l' uses the 64-bit field; ints and bools are both taken from i.
      x.i = v.type == 'l' ? v.l : v.i;
      x.f = v.f;
      if (v.type == 's' && v.str != nullptr) x.s = v.str;
      // A null data pointer is replaced by "" so that assign gets a valid pointer even for a blob
      // of length 0.
      if (v.type == 'b') x.blob.assign(static_cast<const char *>(v.data ? v.data : ""), v.len);
    }
    out->push_back(std::move(x));
  }
  return true;
}

// Compares every field, including those the type does not use, so both sides must leave unused
// fields at their defaults. Doubles are compared exactly, which holds because the codecs carry the
// full eight bytes; a NaN would never match itself.
bool Same(const std::vector<Value> &a, const std::vector<Value> &b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); k++) {
    const Value &x = a[k], &y = b[k];
    if (x.type != y.type || x.array != y.array || x.i != y.i || x.f != y.f || x.s != y.s ||
        x.blob != y.blob || x.ints != y.ints || x.doubles != y.doubles || x.bools != y.bools ||
        x.strs != y.strs) {
      return false;
    }
  }
  return true;
}

struct Golden {
  const char *name;
  std::string sig;
  // An array is one Value here, although its signature has a count item as well: "*d>d" goes with
  // a single IntArray, and the count word comes from its size.
  std::vector<Value> values;
  // Must be spelled exactly as Hex prints, since the encodings are compared with it as text.
  std::string hex;
};

std::vector<Golden> GoldenCases() {
  // Words are little-endian, and a bool fills four bytes. A string's length includes its NUL, so
  // "abc" has length 4, "" has 1 and null has 0. Bool arrays are padded to a multiple of four:
  // five flags take eight bytes. A "*s" array puts one zero word per element between the count and
  // the strings, while "&s" does not. The "<v" item adds neither a value nor a byte.
  return {
      {"int", ">d", {Value::Int(-2)}, "fe ff ff ff"},
      {"bool", ">a", {Value::Bool(true)}, "01 00 00 00"},
      {"double", ">f", {Value::Double(0.35)}, "66 66 66 66 66 66 d6 3f"},
      {"int64", ">l", {Value::Int64(static_cast<int64_t>(0xDEADBEEFD00DF00Dull))},
       "0d f0 0d d0 ef be ad de"},
      {"null_string", ">s", {Value::Str(std::nullopt)}, "00 00 00 00"},
      {"empty_string", ">s", {Value::Str("")}, "01 00 00 00 00"},
      {"string_then_int", ">s>d", {Value::Str("abc"), Value::Int(7)},
       "04 00 00 00 61 62 63 00 07 00 00 00"},
      {"blob", ">b", {Value::Blob(std::string("\x01\x02\x03", 3))}, "03 00 00 00 01 02 03"},
      {"empty_blob", ">b", {Value::Blob("")}, "00 00 00 00"},
      {"int_array", "*d>d", {IntArray({18, -1})}, "02 00 00 00 12 00 00 00 ff ff ff ff"},
      {"int64_array", "*l>d", {LongArray({1})}, "01 00 00 00 01 00 00 00 00 00 00 00"},
      {"double_array", "*f>d", {DoubleArray({12.0})}, "01 00 00 00 00 00 00 00 00 00 28 40"},
      {"bool_array_5", "*a>d", {BoolArray({1, 0, 1, 1, 1})},
       "05 00 00 00 01 00 01 01 01 00 00 00"},
      {"empty_array", "*d>d", {IntArray({})}, "00 00 00 00"},
      {"in_string_array", "*s>d", {StrArray({"s1", "s2"})},
       "02 00 00 00 00 00 00 00 00 00 00 00 03 00 00 00 73 31 00 03 00 00 00 73 32 00"},
      {"out_string_array", "&s<d", {StrArray({"s1", std::nullopt})},
       "02 00 00 00 03 00 00 00 73 31 00 00 00 00 00"},
      {"out_values", "<d<a<v", {Value::Int(6), Value::Bool(false)},
       "06 00 00 00 00 00 00 00"},
      {"empty", "", {}, ""},
  };
}

class CodecGolden : public ::testing::TestWithParam<Golden> {};

// Both decoders start from the literal bytes, not from an encoder's output, so a mistake made the
// same way in one codec's encoder and decoder still shows.
TEST_P(CodecGolden, LibraryAndIndependentCodecAgreeWithTheBytes) {
  const Golden &g = GetParam();
  std::string expected = Bytes(g.hex);
  EXPECT_EQ(Hex(LibEncode(g.sig, g.values)), g.hex) << "library encoding";
  EXPECT_EQ(Hex(ipcwire::Encode(g.sig, g.values)), g.hex) << "ipcwire encoding";
  std::vector<Value> viaLib, viaWire;
  ASSERT_TRUE(LibDecode(g.sig, expected, &viaLib));
  std::string why;
  ASSERT_TRUE(ipcwire::Decode(g.sig, expected, &viaWire, &why)) << why;
  EXPECT_TRUE(Same(viaLib, g.values));
  EXPECT_TRUE(Same(viaWire, g.values));
}

// Googletest accepts only letters, digits and underscores in these names and needs them to be
// unique, which limits what a new case may be called.
INSTANTIATE_TEST_SUITE_P(All, CodecGolden, ::testing::ValuesIn(GoldenCases()),
                         [](const auto &info) { return std::string(info.param.name); });

struct Malformed {
  const char *name;
  std::string sig;
  std::string hex;
};

class CodecMalformed : public ::testing::TestWithParam<Malformed> {};

TEST_P(CodecMalformed, IsRefusedByBothCodecs) {
  const Malformed &m = GetParam();
  std::string bytes = Bytes(m.hex);
  std::vector<Value> values;
  EXPECT_FALSE(LibDecode(m.sig, bytes, &values));
  EXPECT_FALSE(ipcwire::Decode(m.sig, bytes, &values));
}

// The huge counts are chosen for their arithmetic. The string array count is 0x40000000, and four
// bytes for each is 2^32, which is 0 in 32 bits; 0xffffffff bools rounded up to a multiple of four
// also wrap to 0. A size check done in 32 bits would let both through. Other cases just run short:
// two int64 elements need 16 bytes and only 8 follow.
INSTANTIATE_TEST_SUITE_P(
    All, CodecMalformed,
    ::testing::ValuesIn(std::vector<Malformed>{
        {"one_byte_too_many", ">d", "01 00 00 00 00"},
        {"int_cut_short", ">d", "01 00 00"},
        {"string_without_nul", ">s", "03 00 00 00 61 62 63"},
        // Found by the ipcunmarshal fuzz target (corpus: string_with_nul_inside).
        {"string_with_nul_inside", ">s", "03 00 00 00 61 00 00"},
        {"string_array_element_with_nul_inside", "*s>d", "01 00 00 00 00 00 00 00 02 00 00 00 00 00"},
        {"string_length_beyond_payload", ">s", "ff ff ff 7f 61 00"},
        {"blob_length_beyond_payload", ">b", "10 00 00 00 01"},
        {"count_item_not_int", "*d>s", "00 00 00 00"},
        {"unknown_type_letter", ">x", "00 00 00 00"},
        {"huge_int_array_count", "*d>d", "ff ff ff ff 01 00 00 00"},
        {"huge_string_array_count", "*s>d", "00 00 00 40 00 00 00 00"},
        {"huge_bool_array_count", "*a>d", "ff ff ff ff 00 00 00 00"},
        {"array_count_past_end", "*l>d", "02 00 00 00 01 00 00 00 00 00 00 00"},
        {"nested_format", ">.", "00 00 00 00"},
    }),
    [](const auto &info) { return std::string(info.param.name); });

TEST(CodecReply, StoresThroughCallerPointersAndZeroesBoolPadding) {
  std::string payload = ipcwire::Encode("&a<d<s<b", {BoolArray({1, 1, 1, 0, 1}), Value::Str("x"),
                                                    Value::Blob("\x05\x06")});
  std::vector<IPCValue> values;
  ASSERT_TRUE(ORKfer_Unmarshal("&a<d<s<b", reinterpret_cast<const uint8_t *>(payload.data()),
                               static_cast<uint32_t>(payload.size()), &values));
  uint8_t *bools = nullptr;
  int32_t count = -1;
  char *str = nullptr;
  void *blob = nullptr;
  uint32_t blobLen = 0;
  // A variadic lambda is the means of getting a va_list. The pointers follow the signature: array
  // then count for "&a<d", one for "<s", and two, data and length, for "<b".
  auto store = [&](const char *sig, ...) {
    va_list ap;
    va_start(ap, sig);
    ORKferStoreReply(sig, values, &ap);
    va_end(ap);
  };
  store("&a<d<s<b", &bools, &count, &str, &blob, &blobLen);
  ASSERT_EQ(count, 5);
  // Five flags are stored as eight bytes, so the three after them must be zero. The length is
  // given because the literal contains NULs.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(bools), 8), std::string("\1\1\1\0\1\0\0\0", 8));
  EXPECT_STREQ(str, "x");
  ASSERT_EQ(blobLen, 2u);
  EXPECT_EQ(memcmp(blob, "\x05\x06", 2), 0);
  // The stored array, string and blob belong to the caller, who releases each with free.
  free(bools);
  free(str);
  free(blob);
}

TEST(MessageTable, DeclaresEveryRowWithItsParts) {
  IPCProcess process;
  EXPECT_EQ(kIPCMessageRowCount, 348);
  int declared = 0;
  for (int n = 0; n < IPC_MAX_MESSAGES; n++) declared += ORKferDeclaredRow(n) != nullptr;
  EXPECT_EQ(declared, 348);
  struct Case {
    int number;
    const char *args;
    const char *reply;
    bool hasReply;
    // Counts the pointers a caller passes for the reply: a blob takes two, an array and its count
    // two, "<v" none. For "<d<d<d<d<b<s" that is 4 + 2 + 1 = 7.
    int replyWords;
  };
  for (const Case &c : std::vector<Case>{{133, ">s>s>d", "<d<d<d<d<b<s", true, 7},
                                         {160, "", "&l<d&s<d&d<d<v", true, 6},
                                         {126, ">s>d>d", "", false, 0},
                                         {3, "", "", false, 0},
                                         {171, "", "<a<d<f<l<s<b<v", true, 7}}) {
    IPCMessageEntry *row = ORKferDeclaredRow(c.number);
    ASSERT_NE(row, nullptr) << c.number;
    EXPECT_EQ(row->parts.args, c.args) << c.number;
    EXPECT_EQ(row->parts.reply, c.reply) << c.number;
    EXPECT_EQ(row->parts.hasReply, c.hasReply) << c.number;
    EXPECT_EQ(row->parts.replyWords, c.replyWords) << c.number;
  }
  EXPECT_EQ(ORKferDeclaredRow(130)->kind, IPC_MSG_ONEWAY);
  EXPECT_EQ(ORKferDeclaredRow(155)->kind, IPC_MSG_UNSAFE_CALL);
  EXPECT_EQ(ORKferDeclaredRow(1)->kind, IPC_MSG_SAFE_CALL);
  EXPECT_EQ(ORKferDeclaredRow(342), nullptr);
}

TEST(MessageTable, HandlerMaskReplacesTheRowMask) {
  IPCProcess process;
  ORKfer_SetHandler(283, 0, [](IPCCall &) {});
  // Setting a mask of 0 first shows that the handler's mask replaces the declared one; if the two
  // were combined, bits of the row could remain here.
  EXPECT_EQ(ORKferDeclaredRow(283)->destMask, 0u);
  ORKfer_SetHandler(283, 6, [](IPCCall &) {});
  EXPECT_EQ(ORKferDeclaredRow(283)->destMask, 6u);
}

// The tested sizes fit a limit of 16384 << class: 16385 is the first size in class 1, 65536 is the
// last in class 2, and 1048576 = 16384 * 64 the last in class 6.
TEST(BufferPool, SizeClassesFollowThePayload) {
  EXPECT_EQ(IPC_BufferClassOf(0), 0);
  EXPECT_EQ(IPC_BufferClassOf(16384), 0);
  EXPECT_EQ(IPC_BufferClassOf(16385), 1);
  EXPECT_EQ(IPC_BufferClassOf(65536), 2);
  EXPECT_EQ(IPC_BufferClassOf(1048576), 6);
  IPCMessageBuffer *a = IPC_AllocBuffer(100);
  IPC_FreeBuffer(a);
  // Sizes 100 and 200 are both in class 0, so the buffer just freed serves the second request.
  EXPECT_EQ(IPC_AllocBuffer(200), a);  // reused from its class's list
  IPC_FreeBuffer(a);
  IPC_FreeBufferPool();
}

}  // namespace
