/*
 * Turns the two disk records into bytes and back, and into JSON text. The encoders append fields
 * to a string through PutWord, PutText and PutFlag; the decoders read the same sequence through a
 * Cursor. Its first failure sticks, so a decoder can call its reads in a row and ask once, in End,
 * whether they all worked. Encoder and decoder have to name the fields in the same order and ask
 * HwWord and ReservedWord about the same major version, or the fields that follow shift.
 */
#include "diskrecords.h"

#include "json.h"

namespace orksim {

namespace {

// Of the versions in orksim.cpp's table, 2 and 4 have neither word, 6 has only the hardware
// version, and 8 and up have both.
bool HwWord(int major) { return major > 5; }
bool ReservedWord(int major) { return major > 6; }

// Lowest byte first whatever the host's own order: 0x01020304 goes out as 04 03 02 01.
void PutWord(std::string &out, uint32_t w) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((w >> shift) & 0xff));
}

// None and empty stay apart: none is the word 0, empty is length 1 and a lone zero byte. "ab"
// gives length 3 and three bytes, with no padding, so the next word may start at an odd offset.
void PutText(std::string &out, const std::optional<std::string> &text) {
  if (!text) {
    PutWord(out, 0);
    return;
  }
  PutWord(out, static_cast<uint32_t>(text->size() + 1));
  out += *text;
  out.push_back('\0');
}

// The sign is extended over the whole word, so -1 goes out as four bytes ff.
void PutFlag(std::string &out, int8_t flag) { PutWord(out, static_cast<uint32_t>(int32_t{flag})); }

// Reads the fields in order; the first short or odd field stops it with a
// reason.
struct Cursor {
  // Holds a reference, so the string has to outlive the cursor. An empty why means that nothing
  // has failed so far.
  explicit Cursor(const std::string &b) : bytes(b) {}
  const std::string &bytes;
  size_t at = 0;
  std::string why;

  bool Word(uint32_t *w) {
    if (!why.empty()) return false;
    // at moves only past bytes already checked, so it never exceeds the size and this subtraction
    // cannot wrap.
    if (bytes.size() - at < 4) {
      why = "record ends inside a word at byte " + std::to_string(at);
      return false;
    }
    *w = 0;
    for (int k = 3; k >= 0; k--) *w = (*w << 8) | static_cast<uint8_t>(bytes[at + k]);
    at += 4;
    return true;
  }
  bool Int(int32_t *v) {
    uint32_t w;
    if (!Word(&w)) return false;
    *v = static_cast<int32_t>(w);
    return true;
  }
  // Only the low byte counts; the upper three are not checked.
  bool Flag(int8_t *f) {
    uint32_t w;
    if (!Word(&w)) return false;
    *f = static_cast<int8_t>(w & 0xff);
    return true;
  }
  bool Text(std::optional<std::string> *text) {
    uint32_t n;
    if (!Word(&n)) return false;
    if (n == 0) {
      text->reset();
      return true;
    }
    // Compared with what is left, so that no sum of position and length is needed. n is at least 1
    // from here on, which keeps the index of the last byte below in range.
    if (bytes.size() - at < n) {
      why = "text of " + std::to_string(n) + " bytes runs past the record";
      return false;
    }
    if (bytes[at + n - 1] != '\0') {
      why = "text without its zero byte";
      return false;
    }
    *text = bytes.substr(at, n - 1);
    at += n;
    return true;
  }
  // Leftover bytes are a failure too. This catches a wrong major: a plain record written for major
  // 8 and read as major 5 ends 8 bytes early.
  bool End() {
    if (!why.empty()) return false;
    if (at != bytes.size()) {
      why = std::to_string(bytes.size() - at) + " bytes after the record";
      return false;
    }
    return true;
  }
};

std::string Json(const std::optional<std::string> &s) { return s ? JsonString(*s) : "null"; }

}  // namespace

std::string EncodeRawDisk(int major, const SimRawDisk &disk) {
  std::string out;
  PutText(out, disk.name);
  PutWord(out, static_cast<uint32_t>(disk.partitions.size()));
  if (HwWord(major)) PutWord(out, static_cast<uint32_t>(disk.hwVersion));
  if (ReservedWord(major)) PutWord(out, static_cast<uint32_t>(disk.reserved));
  for (const SimPartition &p : disk.partitions) {
    PutWord(out, p.start);
    PutWord(out, p.end);
    PutWord(out, static_cast<uint32_t>(p.access));
    PutText(out, p.type);
    PutFlag(out, p.flag);
  }
  return out;
}

std::string EncodePlainDisk(int major, const SimPlainDisk &disk) {
  std::string out;
  PutText(out, disk.descriptor);
  PutWord(out, static_cast<uint32_t>(disk.extents.size()));
  for (const SimExtent &e : disk.extents) {
    PutText(out, e.file);
    PutText(out, e.access);
    PutFlag(out, e.flags[0]);
    PutWord(out, e.offset);
    PutWord(out, e.sectors);
    PutFlag(out, e.flags[1]);
    PutFlag(out, e.flags[3]);
    PutFlag(out, e.flags[2]);
  }
  if (HwWord(major)) PutWord(out, static_cast<uint32_t>(disk.hwVersion));
  if (ReservedWord(major)) PutWord(out, static_cast<uint32_t>(disk.reserved));
  return out;
}

// *disk is cleared first and filled as the reads go, so after false it may hold part of a record.
bool DecodeRawDisk(int major, const std::string &bytes, SimRawDisk *disk, std::string *why) {
  Cursor c(bytes);
  *disk = SimRawDisk();
  uint32_t count = 0;
  c.Text(&disk->name);
  c.Word(&count);
  if (HwWord(major)) c.Int(&disk->hwVersion);
  if (ReservedWord(major)) c.Int(&disk->reserved);
  // Each partition takes at least five words.
  if (c.why.empty() && count > (bytes.size() - c.at) / 20) c.why = "partition count past the record";
  for (uint32_t k = 0; k < count && c.why.empty(); k++) {
    SimPartition p;
    c.Word(&p.start);
    c.Word(&p.end);
    c.Int(&p.access);
    c.Text(&p.type);
    c.Flag(&p.flag);
    disk->partitions.push_back(p);
  }
  bool ok = c.End();
  if (!ok && why != nullptr) *why = c.why;
  return ok;
}

bool DecodePlainDisk(int major, const std::string &bytes, SimPlainDisk *disk, std::string *why) {
  Cursor c(bytes);
  *disk = SimPlainDisk();
  uint32_t count = 0;
  c.Text(&disk->descriptor);
  c.Word(&count);
  // The smallest extent is eight words, 32 bytes. With 100 bytes left at most 3 fit, so a count of
  // 4 is refused before the loop stores anything.
  if (c.why.empty() && count > (bytes.size() - c.at) / 32) c.why = "extent count past the record";
  for (uint32_t k = 0; k < count && c.why.empty(); k++) {
    SimExtent e;
    c.Text(&e.file);
    c.Text(&e.access);
    c.Flag(&e.flags[0]);
    c.Word(&e.offset);
    c.Word(&e.sectors);
    c.Flag(&e.flags[1]);
    c.Flag(&e.flags[3]);
    c.Flag(&e.flags[2]);
    disk->extents.push_back(e);
  }
  if (HwWord(major)) c.Int(&disk->hwVersion);
  if (ReservedWord(major)) c.Int(&disk->reserved);
  bool ok = c.End();
  if (!ok && why != nullptr) *why = c.why;
  return ok;
}

std::string RawDiskJson(const SimRawDisk &disk) {
  std::string out = "{\"name\":" + Json(disk.name) + ",\"hwVersion\":" +
                    std::to_string(disk.hwVersion) + ",\"reserved\":" +
                    std::to_string(disk.reserved) + ",\"partitions\":[";
  for (size_t k = 0; k < disk.partitions.size(); k++) {
    const SimPartition &p = disk.partitions[k];
    out += (k ? ",{" : "{") + std::string("\"start\":") + std::to_string(p.start) +
           ",\"end\":" + std::to_string(p.end) + ",\"access\":" + std::to_string(p.access) +
           ",\"type\":" + Json(p.type) + ",\"flag\":" + std::to_string(p.flag) + "}";
  }
  return out + "]}";
}

std::string PlainDiskJson(const SimPlainDisk &disk) {
  std::string out = "{\"descriptor\":" + Json(disk.descriptor) + ",\"hwVersion\":" +
                    std::to_string(disk.hwVersion) + ",\"reserved\":" +
                    std::to_string(disk.reserved) + ",\"extents\":[";
  for (size_t k = 0; k < disk.extents.size(); k++) {
    const SimExtent &e = disk.extents[k];
    // The flags are listed here from flag 1 to flag 4, not in their order on the wire.
    out += (k ? ",{" : "{") + std::string("\"file\":") + Json(e.file) +
           ",\"access\":" + Json(e.access) + ",\"offset\":" + std::to_string(e.offset) +
           ",\"sectors\":" + std::to_string(e.sectors) + ",\"flags\":[" +
           std::to_string(e.flags[0]) + "," + std::to_string(e.flags[1]) + "," +
           std::to_string(e.flags[2]) + "," + std::to_string(e.flags[3]) + "]}";
  }
  return out + "]}";
}

}  // namespace orksim
