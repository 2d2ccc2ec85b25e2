/*
 * Simulates the disk, raw device and file browsing side of the peer from fixed tables, without
 * touching real files. Answer picks a handler by request name; the handler looks its first
 * argument up in the tables and fills a DiskAnswer with direct reply values, messages to send
 * later or transcript notes. Messages for later pass through Later, which applies the silent and
 * delay options, and records in replies pass through Record, which can drop or cut them. No
 * request changes the model, so the same request with the same options gets the same answer.
 */
#include "diskmodel.h"

#include <cstdio>

#include "diskrecords.h"
#include "json.h"

namespace orksim {

namespace {

using ipcwire::Value;

struct DiskFixture {
  const char *file;
  int kind;  // 1 raw device, 2 preallocated, 3 growable, other: neither
  uint32_t capacity;  // sectors
  uint32_t used;      // sectors
  const char *controller;
  const char *device;  // raw disks: the host device
};

// Only a raw disk names a device, which must be a name in Devices() for RawLoad to succeed. The
// controller may be empty but not null, since DiskInfo builds a string from it.
const DiskFixture kDisks[] = {
    {"/vms/demo/demo.vmdk", 3, 8388608, 2000000, "scsi", nullptr},
    {"/vms/demo/flat.vmdk", 2, 4194304, 0, "IDE", nullptr},
    {"/vms/demo/raw.vmdk", 1, 16777216, 0, "scsi", "/dev/sdb"},
    {"/vms/demo/big.vmdk", 3, 0x80000000u, 0x80000000u, "ide", nullptr},
    {"/vms/demo/old.dsk", 4, 1024, 0, "", nullptr},
};

// Both bounds are sectors of the partition itself: one that ends at 2097215 is followed by one
// that starts at 2097216.
struct PartitionFixture {
  uint32_t start, end;
  const char *type;  // none for a partition without a type text
  int8_t flag;
  int32_t access;    // as a raw disk's descriptor grants it
};

struct DeviceFixture {
  const char *name;
  std::vector<PartitionFixture> partitions;
};

// Partitions of 512 MB each, one after the other.
std::vector<PartitionFixture> Partitions(uint32_t count) {
  std::vector<PartitionFixture> out;
  for (uint32_t k = 0; k < count; k++) {
    // Each one starts 63 sectors into its slot of 1048576 sectors: k = 0 gives 63 to 1048575 and k
    // = 1 gives 1048639 to 2097151.
    out.push_back({1048576 * k + 63, 1048576 * (k + 1) - 1, "83 Linux", 0, 0});
  }
  return out;
}

// Built once, on the first call, and not changed after that, so the pointers that FindDevice hands
// out stay valid.
const std::vector<DeviceFixture> &Devices() {
  static const std::vector<DeviceFixture> devices = {
      {"/dev/sdb",
       {{63, 2097215, "83 Linux", 1, 2},
        {2097216, 4194303, "82 Linux swap", 0, 0},
        {4194304, 16777215, nullptr, -1, 2}}},
      {"/dev/sdc", Partitions(11)},
      // Its record is larger than what a user interface sends back.
      {"/dev/many", Partitions(600)},
      {"PhysicalDrive1", {{63, 4194303, "07 NTFS", 1, 0}, {4194304, 8388607, "0b FAT32", 0, 0}}},
  };
  return devices;
}

struct ListingFixture {
  const char *dir;
  std::vector<std::string> dirs;
  std::vector<std::string> files;
};

const std::vector<ListingFixture> &Listings() {
  static const std::vector<ListingFixture> listings = {
      {"/vms", {"demo", "old"}, {"demo.cfg", "notes.txt", "other.cfg", "demo.cfg.bak"}},
      {"/floppies", {}, {"a.flp", "a.flp.bak", "ab.flp", "a"}},
  };
  return listings;
}

// A preallocated disk is made of extents of at most 2 GB.
constexpr uint32_t kExtentSectors = 4194304;
// At the full extent size this allows 64 * 4194304 = 268435456 sectors, or 128 GB.
constexpr size_t kMaxExtents = 64;

// The path must match a row exactly, case included; null means there is no such disk.
const DiskFixture *FindDisk(const std::string &file) {
  for (const DiskFixture &d : kDisks) {
    if (file == d.file) return &d;
  }
  return nullptr;
}

const DeviceFixture *FindDevice(const std::string &name) {
  for (const DeviceFixture &d : Devices()) {
    if (name == d.name) return &d;
  }
  return nullptr;
}

// Turns a table row into the record that goes on the wire. The same partitions serve for a
// descriptor and for the bare device; without withAccess their access is 0.
SimRawDisk DeviceRecord(const DeviceFixture &device, bool withAccess) {
  SimRawDisk disk;
  disk.name = device.name;
  for (const PartitionFixture &p : device.partitions) {
    SimPartition part;
    part.start = p.start;
    part.end = p.end;
    part.access = withAccess ? p.access : 0;
    // A null pointer cannot be assigned to a string, so a partition without a type text keeps the
    // record's initial value.
    if (p.type != nullptr) part.type = p.type;
    part.flag = p.flag;
    disk.partitions.push_back(part);
  }
  return disk;
}

// The extents that the peer lays out for a preallocated disk of that many
// sectors.
SimPlainDisk PlainLayout(const std::string &file, uint32_t sectors) {
  std::string base = file;
  // The size test keeps a file named just ".vmdk" from losing its whole name.
  // "/vms/demo/flat.vmdk" leads to "/vms/demo/flat-f001.vmdk" and so on.
  if (base.size() > 5 && base.compare(base.size() - 5, 5, ".vmdk") == 0) base.resize(base.size() - 5);
  SimPlainDisk disk;
  disk.descriptor = "plain";
  uint32_t offset = 0;
  // 5000000 sectors give two extents: 4194304 at offset 0 and 805696 at offset 4194304. A size of
  // 0 gives none.
  for (int k = 1; offset < sectors; k++) {
    SimExtent e;
    char name[32];
    snprintf(name, sizeof name, "-f%03d.vmdk", k);
    e.file = base + name;
    e.access = "RW";
    e.offset = offset;
    // Compares what is left and not offset + kExtentSectors, which could wrap round near the top
    // of the 32-bit range.
    e.sectors = sectors - offset < kExtentSectors ? sectors - offset : kExtentSectors;
    e.flags[0] = 1;
    e.flags[2] = 2;
    e.flags[3] = -1;
    disk.extents.push_back(e);
    offset += e.sectors;
  }
  return disk;
}

// A missing argument and the null string both read as empty text, so handlers may ask for an index
// without checking the count.
std::string Text(const std::vector<Value> &args, size_t k) {
  return k < args.size() && args[k].s ? *args[k].s : std::string();
}

}  // namespace

// Each name here needs a branch in Answer or Completion; a name without one would end in
// Completion and get an empty answer.
const std::vector<std::string> &DiskModel::Requests() {
  static const std::vector<std::string> names = {
      "PUI_GetDiskInfo",        "PUI_GetDiskInfo2",       "PUI_GetDiskInfo3",
      "PUI_GetFreeSpace",       "Disk_SafeRawDiskLoad",   "Disk_SafeRawDiskGetInfo",
      "Disk_SafeRawDiskSave",   "Disk_GetPlainFileParams", "Disk_CreatePlainDisk",
      "Disk_CreatePlainDisk2",  "PUI_DiskCOWCreate",      "PUI_DiskCOWCreate2",
      "Disk_BigCOWDiskShrink",  "FileBrowse_Dir",         "FileBrowse_File",
      "PUI_CreateDir",          "PUI_FloppyImageCreate",  "PUI_FloppyImageCreate2",
  };
  return names;
}

// Queues a message that follows the request, after the configured delay. A request listed as
// silent gets only a transcript note, so its sender waits in vain. Direct replies do not come
// through here and are not silenced.
void DiskModel::Later(DiskAnswer *a, const std::string &request, const std::string &name,
                      std::vector<Value> values) const {
  if (opt_.silent.count(request) != 0) {
    a->notes.push_back("{\"dir\":\"model\",\"silent\":" + JsonString(request) + "}");
    return;
  }
  a->later.push_back({name, std::move(values), opt_.doneDelayMs});
}

// What a reply carries as a record, as --disk-records asks.
std::string DiskModel::Record(const std::string &bytes) const {
  // Only the record goes missing: the caller's other reply values, such as the null error text,
  // still say that the request worked.
  if (opt_.records == "none") return std::string();
  // Cut inside the last field: the announced counts run past the bytes.
  if (opt_.records == "malformed") return bytes.substr(0, bytes.size() > 3 ? bytes.size() - 3 : 0);
  return bytes;
}

// The major version goes only to the handlers that encode or decode records. A name that no test
// here matches goes to Completion.
DiskAnswer DiskModel::Answer(const std::string &name, int major,
                             const std::vector<Value> &args) const {
  if (name == "PUI_GetDiskInfo" || name == "PUI_GetDiskInfo2" || name == "PUI_GetDiskInfo3") {
    return DiskInfo(name, args);
  }
  if (name == "Disk_SafeRawDiskLoad") return RawLoad(major, args);
  if (name == "Disk_SafeRawDiskGetInfo") return RawGetInfo(major, args);
  if (name == "Disk_SafeRawDiskSave") return RawSave(major, args);
  if (name == "Disk_GetPlainFileParams") return PlainParams(major, args);
  if (name == "Disk_CreatePlainDisk" || name == "Disk_CreatePlainDisk2") {
    return PlainCreate(name, major, args);
  }
  if (name == "FileBrowse_Dir" || name == "FileBrowse_File") return Browse(name, args);
  return Completion(name, args);
}

// Each request has its own answer: PUI_GetDiskInfo Gui_GetDiskInfoDone,
// PUI_GetDiskInfo2 GuiHost_GetDiskInfoDone, PUI_GetDiskInfo3
// Gui_GetDiskInfoDone2 (with the controller and the used sectors).
DiskAnswer DiskModel::DiskInfo(const std::string &name, const std::vector<Value> &args) const {
  DiskAnswer a;
  std::string file = Text(args, 0);
  const DiskFixture *d = FindDisk(file);
  bool ok = d != nullptr && !Fails(name);
  // Stands in for an unknown disk or a forced failure, so the message still goes out, with the
  // path, ok 0 and zero numbers. It is declared outside the test because d points to it until the
  // end.
  DiskFixture none = {"", 0, 0, 0, "", nullptr};
  if (!ok) d = &none;
  // The wire item is a signed 32-bit number. The 0x80000000 sectors of big.vmdk go out as
  // -2147483648, the same bits, which the receiver has to read as unsigned.
  Value path = Value::Str(file), okv = Value::Int(ok), cap = Value::Int(static_cast<int32_t>(d->capacity)),
        kind = Value::Int(d->kind);
  if (name == "PUI_GetDiskInfo") {
    Later(&a, name, "Gui_GetDiskInfoDone",
          {path, okv, cap, kind, Value::Int(0), Value::Str(std::string()), Value::Int(0)});
  } else if (name == "PUI_GetDiskInfo2") {
    Later(&a, name, "GuiHost_GetDiskInfoDone",
          {path, okv, cap, kind, Value::Int(0), Value::Str(std::string())});
  } else {
    Later(&a, name, "Gui_GetDiskInfoDone2",
          {path, okv, cap, kind, Value::Int(0), Value::Str(std::string(d->controller)),
           Value::Int(0), Value::Str(std::string()), Value::Int(0),
           Value::Int(static_cast<int32_t>(d->used)), Value::Str(std::string()),
           Value::Str(std::string()), Value::Int(0)});
  }
  return a;
}

// A raw disk's descriptor: its partitions with the access it grants, and
// the device it lies on.
DiskAnswer DiskModel::RawLoad(int major, const std::vector<Value> &args) const {
  DiskAnswer a;
  a.reply = true;
  const DiskFixture *d = FindDisk(Text(args, 0));
  // Null for an unknown file, for a disk that is not raw and for a device that is not in the
  // table; the reply is the same for all three.
  const DeviceFixture *dev = d != nullptr && d->device != nullptr ? FindDevice(d->device) : nullptr;
  if (dev == nullptr || Fails("Disk_SafeRawDiskLoad")) {
    // Failure is told by the error text, with both records empty; success sends the null string in
    // its place.
    a.replyValues = {Value::Blob(std::string()), Value::Blob(std::string()),
                     Value::Str(std::string("Cannot open the raw disk descriptor"))};
    return a;
  }
  SimRawDisk descriptor = DeviceRecord(*dev, true);
  // The descriptor carries the disk file's name and the granted access, the second record the
  // device's own name and no access. For raw.vmdk the first partition has access 2 in the one and
  // 0 in the other.
  descriptor.name = Text(args, 0);
  SimRawDisk device = DeviceRecord(*dev, false);
  a.replyValues = {Value::Blob(Record(EncodeRawDisk(major, descriptor))),
                   Value::Blob(Record(EncodeRawDisk(major, device))), Value::Str(std::nullopt)};
  return a;
}

DiskAnswer DiskModel::RawGetInfo(int major, const std::vector<Value> &args) const {
  DiskAnswer a;
  a.reply = true;
  const DeviceFixture *dev = FindDevice(Text(args, 0));
  // Tested before the lookup result, so a forced failure says "Permission denied" even for a
  // device that does not exist.
  if (Fails("Disk_SafeRawDiskGetInfo")) {
    a.replyValues = {Value::Blob(std::string()), Value::Str(std::string("Permission denied"))};
  } else if (dev == nullptr) {
    a.replyValues = {Value::Blob(std::string()), Value::Str(std::string("No such device"))};
  } else {
    a.replyValues = {Value::Blob(Record(EncodeRawDisk(major, DeviceRecord(*dev, false)))),
                     Value::Str(std::nullopt)};
  }
  return a;
}

// One-way: the transcript shows the record as it arrived.
DiskAnswer DiskModel::RawSave(int major, const std::vector<Value> &args) const {
  DiskAnswer a;
  SimRawDisk disk;
  std::string why;
  std::string bytes = args.size() > 1 ? args[1].blob : std::string();
  // A record that cannot be decoded is noted with the decoder's reason, so the transcript has a
  // line either way.
  if (DecodeRawDisk(major, bytes, &disk, &why)) {
    a.notes.push_back("{\"dir\":\"model\",\"saved\":" + JsonString(Text(args, 0)) +
                      ",\"record\":" + RawDiskJson(disk) + "}");
  } else {
    a.notes.push_back("{\"dir\":\"model\",\"saved\":" + JsonString(Text(args, 0)) +
                      ",\"error\":" + JsonString(why) + "}");
  }
  return a;
}

// The four numbers: cylinders, heads, sectors per track and the sector
// count; then the extents.
DiskAnswer DiskModel::PlainParams(int major, const std::vector<Value> &args) const {
  DiskAnswer a;
  a.reply = true;
  // The size arrives as a signed item and is taken as unsigned: -2147483648 means 2147483648
  // sectors, which makes 512 extents and is refused below as too large.
  uint32_t sectors = args.size() > 2 ? static_cast<uint32_t>(args[2].i) : 0;
  SimPlainDisk disk = PlainLayout(Text(args, 0), sectors);
  std::string error;
  // The first reason that applies is the one reported. Exactly 268435456 sectors still fit in 64
  // extents; one sector more makes a 65th and fails.
  if (Fails("Disk_GetPlainFileParams")) error = "Cannot lay out the disk";
  else if (sectors == 0) error = "The disk has no size";
  else if (disk.extents.size() > kMaxExtents) error = "The disk is too large";
  if (!error.empty()) {
    a.replyValues = {Value::Int(0), Value::Int(0), Value::Int(0), Value::Int(0),
                     Value::Blob(std::string()), Value::Str(error)};
    return a;
  }
  // One cylinder is 16 * 63 = 1008 sectors, rounded down: 4194304 sectors give 4161 cylinders.
  // 16777216 would give 16644 and is capped at 16383. The exact sector count goes out beside the
  // geometry, so neither the rounding nor the cap loses it.
  uint32_t cylinders = sectors / (16 * 63) > 16383 ? 16383 : sectors / (16 * 63);
  a.replyValues = {Value::Int(static_cast<int32_t>(cylinders)), Value::Int(16), Value::Int(63),
                   Value::Int(static_cast<int32_t>(sectors)),
                   Value::Blob(Record(EncodePlainDisk(major, disk))), Value::Str(std::nullopt)};
  return a;
}

// The record must come back as the parameters gave it, apart from the
// version words that the user interface fills in.
DiskAnswer DiskModel::PlainCreate(const std::string &name, int major,
                                  const std::vector<Value> &args) const {
  DiskAnswer a;
  std::string file = Text(args, 0);
  // The size is argument 4 here, not 2 as in PlainParams, and the record is argument 5.
  uint32_t sectors = args.size() > 4 ? static_cast<uint32_t>(args[4].i) : 0;
  SimPlainDisk got;
  std::string why;
  bool ok = args.size() > 5 && DecodePlainDisk(major, args[5].blob, &got, &why);
  if (ok) {
    // The layout is worked out again from the file and the size, since nothing is kept from the
    // earlier PlainParams call. The sender must therefore repeat both values exactly.
    SimPlainDisk want = PlainLayout(file, sectors);
    // Taken from the received record, so that these two fields cannot make the comparison fail.
    want.hwVersion = got.hwVersion;
    want.reserved = got.reserved;
    if (PlainDiskJson(want) != PlainDiskJson(got)) {
      ok = false;
      why = "the extents differ from the parameters given";
    }
  }
  // Noted before a forced failure is applied, so the transcript tells whether the record itself
  // was right even when the answer then says 0.
  a.notes.push_back("{\"dir\":\"model\",\"created\":" + JsonString(file) +
                    (ok ? ",\"record\":" + PlainDiskJson(got) : ",\"error\":" + JsonString(why)) + "}");
  ok = ok && !Fails(name);
  if (name == "Disk_CreatePlainDisk") {
    Later(&a, name, "Gui_DiskPlainCreateDone", {Value::Int(ok), Value::Int(0)});
  } else {
    Later(&a, name, "GuiHost_DiskPlainCreateDone", {Value::Int(ok)});
  }
  return a;
}

// Uses only the first argument and sends the entries unfiltered, in table order. The directory
// must match exactly, so "/vms/" is not found; an unknown one gives ok 0 and an empty list.
DiskAnswer DiskModel::Browse(const std::string &name, const std::vector<Value> &args) const {
  DiskAnswer a;
  bool dirs = name == "FileBrowse_Dir";
  std::string dir = Text(args, 0);
  const ListingFixture *found = nullptr;
  for (const ListingFixture &l : Listings()) {
    if (dir == l.dir) found = &l;
  }
  bool ok = found != nullptr && !Fails(name);
  Value list = Value::Strs({});
  if (ok) {
    for (const std::string &n : dirs ? found->dirs : found->files) list.strs.emplace_back(n);
  }
  Later(&a, name, dirs ? "GuiHost_FileBrowseDirDone" : "GuiHost_FileBrowseFileDone",
        {Value::Int(ok), list, Value::Int(0)});
  return a;
}

// Requests whose answer only says whether they worked (and free space).
DiskAnswer DiskModel::Completion(const std::string &name, const std::vector<Value> &args) const {
  DiskAnswer a;
  Value ok = Value::Int(!Fails(name));
  std::string first = Text(args, 0);
  if (name == "PUI_GetFreeSpace") {
    Later(&a, name, "Gui_SetFreeSpace",
          {Value::Str(first), Value::Int(1), Value::Int(5), Value::Int(0)});
  } else if (name == "PUI_DiskCOWCreate") {
    Later(&a, name, "Gui_DiskCOWCreateDone", {ok, Value::Int(0)});
  } else if (name == "PUI_DiskCOWCreate2") {
    Later(&a, name, "GuiHost_DiskCOWCreateDone", {ok});
  } else if (name == "Disk_BigCOWDiskShrink") {
    Later(&a, name, "GuiHost_DiskDefragDone", {ok});
  } else if (name == "PUI_CreateDir") {
    Later(&a, name, "Gui_CreateDirDone", {ok, Value::Str(first), Value::Int(0)});
  } else if (name == "PUI_FloppyImageCreate") {
    Later(&a, name, "Gui_FloppyImageCreateDone", {ok, Value::Str(first), Value::Int(0)});
  } else if (name == "PUI_FloppyImageCreate2") {
    Later(&a, name, "GuiHost_FloppyImageCreateDone", {ok});
  }
  return a;
}

}  // namespace orksim
