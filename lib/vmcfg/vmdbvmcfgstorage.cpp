/*
 * Maps SCSI and IDE devices, SCSI controllers and floppy drives between configuration keys such as
 * scsi0:1.deviceType and device elements such as dev/#_scsiDev0:1/, in both directions. Each
 * reader probes the fixed positions of its bus, skips those whose present key reads false and
 * notes the elements it fills in the caller's seen set. SCSI and IDE devices share ReadDisk and
 * WriteDisk, told apart by a DiskBus. ReadDiskType gives a type text its meaning for both
 * directions, so a write leaves a type key alone when its text already means the right thing. A
 * negative result ends the call at once, and nothing written before it is undone here.
 */
#include "vmcfg/vmdbvmcfgstorage.h"

#include <strings.h>

#include <cstring>

#include "runtime/log.h"

namespace {

// What tells the SCSI and IDE device buses apart; everything else about
// their devices is shared.
struct DiskBus {
  const char *prefix;        // key prefix before "%d:%d"
  const char *cls;           // device class
  // Takes the controller and the unit, in this order, and must end in a slash because node names
  // are appended to it directly.
  const char *elementFmt;    // element path with controller and unit
  int ctlrs;
  int units;
  const char *hardDiskType;  // the default and plain disk type
  const char *cdromType;     // a CD-ROM drive on a host device, not raw
  bool scsi;                 // generic devices, and the ".name" file key
  // A log format with exactly one %s, which ReadDisks fills with the error text.
  const char *failedLine;
};

// 4 controllers of 16 units make 64 positions to probe on each read and write; the IDE table below
// makes 4.
const DiskBus kScsiBus = {"scsi", "scsiDev", "dev/#_scsiDev%d:%d/", 4, 16, "scsi-hardDisk",
                          "scsi-cdrom", true, "VmdbVmCfgReadScsi failed ret = %s\n"};
const DiskBus kIdeBus = {"ide", "ideDev", "dev/#_ideDev%d:%d/", 2, 2, "ata-hardDisk",
                         "atapi-cdrom", false, "VmdbVmCfgReadIde failed ret = %s\n"};

// Ignores case, so a type key typed in other capitals still means the same; OneOf, further down,
// is exact.
bool Is(const std::string &text, const char *name) { return strcasecmp(text.c_str(), name) == 0; }

enum DiskKind { kDisk, kCdrom, kPassthru };

// What a device type text reads as: the kind, the host interface and its
// flag (a flat disk file, a raw CD-ROM drive).
struct DiskTypeReading {
  // These defaults are the answer for a type text that ReadDiskType does not know: a CD-ROM drive
  // on a host device, not raw.
  DiskKind kind = kCdrom;
  const char *hostif = "device";
  bool flag = false;
  bool operator==(const DiskTypeReading &o) const {
    // The interface is compared by its text, since equal literals need not share one address.
    return kind == o.kind && strcmp(hostif, o.hostif) == 0 && flag == o.flag;
  }
};

// "rawDisk" gives a disk on a device, "plainDisk" a disk on a file with the flag set, and the
// bus's own disk type a disk on a file without it. On the IDE bus "scsi-passthru" is not
// recognised and falls to the last branch, as a CD-ROM drive. WriteDisk holds the reverse mapping,
// so a new type must be added in both places.
DiskTypeReading ReadDiskType(const DiskBus &bus, const std::string &type) {
  DiskTypeReading r;
  if (Is(type, bus.hardDiskType) || Is(type, "rawDisk") || Is(type, "plainDisk")) {
    r.kind = kDisk;
    r.hostif = Is(type, "rawDisk") ? "device" : "file";
    r.flag = Is(type, "plainDisk");
  } else if (bus.scsi && Is(type, "scsi-passthru")) {
    r.kind = kPassthru;
  } else if (Is(type, "cdrom-image")) {
    r.hostif = "image";
  } else {
    r.flag = Is(type, "cdrom-raw");
  }
  return r;
}

// Whether the device's type key already reads as type.
bool TypeReadsAs(const DiskBus &bus, const char *current, const char *type) {
  // A missing key counts as the plain hard disk type, just as ReadDisk takes it, so writing an
  // ordinary disk adds no key. Comparing readings rather than texts also keeps a key that differs
  // only in case.
  return ReadDiskType(bus, current != nullptr ? current : bus.hardDiskType) ==
         ReadDiskType(bus, type);
}

// The device's file node into its ".fileName" key, unless the file the
// device reads as already is the node's (a SCSI device without
// ".fileName" takes its file from ".name").
VmdbResult WriteDiskFile(VmdbCtx *ctx, const std::string &node, const VmdbVmCfgOps *ops,
                         const DiskBus &bus, const std::string &prefix, uint8_t *changed) {
  char *value = nullptr;
  VmdbResult ret = Vmdb_GetAlloc(ctx, nullptr, node.c_str(), &value);
  if (ret < 0) return ret;
  // The function passed in answers true when the present state already gives the wanted file. It
  // falls back to ".name" under the same condition as ReadDisk, a SCSI device without ".fileName";
  // if the two differed, an unchanged device would gain a key or a changed file would be missed.
  VmdbVmCfgSetCfgReading(
      ops, (prefix + ".fileName").c_str(), nullptr, value,
      [&](const char *current) {
        if (current != nullptr || !bus.scsi) return VmdbVmCfgStrEqual(current, value) != 0;
        VmdbVmCfgText name = VmdbVmCfgGetString(ops, nullptr, prefix + ".name");
        return VmdbVmCfgStrEqual(name.c_str(), value) != 0;
      },
      changed);
  free(value);
  return ret;
}

// Reads one position of a bus into its element. A position without a present key counts as empty
// and leaves the tree, the counters and the seen set as they were. The type is read before the
// head because the kind decides the name, the index and the subclass.
VmdbResult ReadDisk(VmdbCtx *ctx, const VmdbVmCfgOps *ops, const DiskBus &bus, int n, int m,
                    int32_t *disks, int32_t *cdroms, int32_t *generics, VmdbVmCfgSeenSet *seen) {
  std::string prefix = VMDB_VMCFG_KEY("%s%d:%d", bus.prefix, n, m);
  if (ops->getBool(ops->context, 0, (prefix + ".present").c_str()) == 0) return VMDB_S_OK;
  std::string el = VMDB_VMCFG_PATH(bus.elementFmt, n, m);
  // Noted before anything that can fail, so the set also holds an element whose reading breaks off
  // half way.
  seen->insert(el);
  std::string type;
  VmdbResult ret = VmdbVmCfgGetTypeString(ops, bus.hardDiskType, prefix + ".deviceType", &type);
  if (ret < 0) return ret;
  VmdbVmCfgText file = VmdbVmCfgGetString(ops, nullptr, prefix + ".fileName");
  // The older key is asked only when ".fileName" is missing altogether; an empty ".fileName" that
  // is there wins over it.
  if (!file.has && bus.scsi) file = VmdbVmCfgGetString(ops, nullptr, prefix + ".name");

  DiskTypeReading reading = ReadDiskType(bus, type);
  DiskKind kind = reading.kind;
  std::string name;
  int32_t ix = 0;
  const char *subclass = nullptr;
  // Each kind has its own counter and index range. With *disks at 1 on entry, the next disk is
  // named "Hard Disk 2", gets index 20002 and leaves *disks at 2. The name must be made before the
  // counter moves, or it would be one ahead of the index.
  switch (kind) {
    case kDisk:
      name = VMDB_VMCFG_KEY("Hard Disk %d", *disks + 1);
      ix = 20001 + (*disks)++;
      subclass = "disk";
      break;
    case kCdrom:
      name = VMDB_VMCFG_KEY("CD-ROM %d", *cdroms + 1);
      ix = 30001 + (*cdroms)++;
      subclass = "cdrom";
      break;
    case kPassthru:
      name = "Generic SCSI";
      ix = 100001 + (*generics)++;
      subclass = "passthru";
      break;
  }
  // The last argument is false for disks and true for the other kinds. WriteDisk makes the same
  // split when it calls VmdbVmCfgWriteDeviceMedia, so the two must be changed together.
  ret = VmdbVmCfgReadDeviceHead(ctx, ops, el, ix, name, prefix, bus.cls, kind != kDisk);
  if (ret < 0) return ret;
  std::string cp = el + "class/" + bus.cls + "/";
  ret = VmdbVmCfgSetVmdbLong(ctx, (cp + "ctlrIx").c_str(), n);
  if (ret >= 0) ret = VmdbVmCfgSetVmdbLong(ctx, (cp + "ix").c_str(), m);
  if (ret >= 0) ret = VmdbVmCfgSetVmdbString(ctx, (cp + "subclass").c_str(), subclass);
  if (ret < 0) return ret;
  // For a disk at scsi0:1 this is dev/#_scsiDev0:1/class/scsiDev/subclass/disk/, and WriteDisk
  // builds the same path from the subclass it finds in the tree.
  std::string sp = cp + "subclass/" + subclass + "/";
  if (kind == kDisk) {
    ret = VmdbVmCfgSetVmdbString(ctx, (sp + "file").c_str(), file.c_str());
    if (ret >= 0) {
      ret = VmdbVmCfgReadBool(ctx, (sp + "writethru").c_str(), ops,
                              (prefix + ".writeThrough").c_str(), 0);
    }
    if (ret >= 0) ret = VmdbVmCfgSetVmdbString(ctx, (sp + "hostif").c_str(), reading.hostif);
    // Only a disk on a file has the flat node; a "rawDisk" reads as interface "device" and gets
    // none.
    if (ret >= 0 && strcmp(reading.hostif, "file") == 0) {
      ret = VmdbVmCfgSetVmdbBool(ctx, (sp + "hostif/file/flat").c_str(), reading.flag);
    }
    if (ret >= 0) {
      ret = VmdbVmCfgReadEnum(ctx, (sp + "mode").c_str(), ops, (prefix + ".mode").c_str(),
                              "persistent", VmdbVmCfgDiskModeMap);
    }
  } else if (kind == kCdrom) {
    // The one file key lands in different nodes: filePath for an image, hostdev for a device. The
    // raw, exclusive and clientDevice nodes exist only on the device side.
    if (strcmp(reading.hostif, "image") == 0) {
      ret = VmdbVmCfgSetVmdbString(ctx, (sp + "hostif").c_str(), "image");
      if (ret >= 0) {
        ret = VmdbVmCfgSetVmdbString(ctx, (sp + "hostif/image/filePath").c_str(), file.c_str());
      }
    } else {
      ret = VmdbVmCfgSetVmdbString(ctx, (sp + "hostif").c_str(), "device");
      if (ret >= 0) {
        ret = VmdbVmCfgSetVmdbString(ctx, (sp + "hostif/device/hostdev").c_str(), file.c_str());
      }
      if (ret >= 0) {
        ret = VmdbVmCfgSetVmdbBool(ctx, (sp + "hostif/device/raw").c_str(), reading.flag);
      }
      if (ret >= 0) {
        ret = VmdbVmCfgReadBool(ctx, (sp + "hostif/device/exclusive").c_str(), ops,
                                (prefix + ".exclusive").c_str(), 0);
      }
      if (ret >= 0) {
        ret = VmdbVmCfgReadBool(ctx, (sp + "hostif/device/clientDevice").c_str(), ops,
                                (prefix + ".clientDevice").c_str(), 0);
      }
    }
  } else {
    ret = VmdbVmCfgSetVmdbString(ctx, (sp + "hostdev").c_str(), file.c_str());
  }
  return ret;
}

VmdbResult ReadDisks(VmdbCtx *ctx, const VmdbVmCfgOps *ops, const DiskBus &bus, int32_t *disks,
                     int32_t *cdroms, VmdbVmCfgSeenSet *seen) {
  // Generic devices are counted afresh in each call, while the disk and CD-ROM counters belong to
  // the caller: passing the same two to the SCSI and the IDE reader lets the numbers run on across
  // both buses.
  int32_t generics = 0;
  VmdbResult ret = VMDB_S_OK;
  for (int n = 0; n < bus.ctlrs && ret >= 0; ++n) {
    for (int m = 0; m < bus.units && ret >= 0; ++m) {
      ret = ReadDisk(ctx, ops, bus, n, m, disks, cdroms, &generics, seen);
    }
  }
  // Both loops stop at the first failure, so it is logged once and later positions stay unread.
  if (ret < 0) Log_Printf(bus.failedLine, Vmdb_ErrorText(ret));
  return ret;
}

// Writes one device of a bus; *present answers whether it exists, *added
// whether it became present by this write.
VmdbResult WriteDisk(VmdbCtx *ctx, const VmdbVmCfgOps *ops, const DiskBus &bus, int32_t n,
                     int32_t m, uint8_t *changed, uint8_t *present, uint8_t *added) {
  std::string prefix = VMDB_VMCFG_KEY("%s%d:%d", bus.prefix, n, m);
  std::string el;
  uint8_t presentSet = 0;
  // Finds the element by controller and unit, settles the present key and hands back the element's
  // path in el. presentSet tells a key set by this call from one that already held the value.
  VmdbResult ret = VmdbVmCfgWriteDevicePresent(ctx, ops, bus.cls, &n, &m, prefix + ".present", 0,
                                               changed, &el, present, &presentSet);
  *added = *present != 0 && presentSet != 0 ? 1 : 0;
  // For a device that is not present only the present key is settled; its file, type and mode keys
  // are left in the configuration.
  if (ret < 0 || *present == 0) return ret;

  std::string cp = el + "class/" + bus.cls + "/";
  std::string subclass;
  ret = VmdbVmCfgGetText(ctx, cp + "subclass", &subclass);
  if (ret < 0) return ret;
  std::string sp = cp + "subclass/" + subclass + "/";
  std::string typeKey = prefix + ".deviceType";
  // Stays null when the tree does not settle a type, and a null type leaves the type key alone at
  // the end.
  const char *type = nullptr;
  bool image = false;
  if (subclass == "disk") {
    ret = WriteDiskFile(ctx, sp + "file", ops, bus, prefix, changed);
    if (ret < 0) return ret;
    ret = VmdbVmCfgWriteBool(ctx, (sp + "writethru").c_str(), ops,
                             (prefix + ".writeThrough").c_str(), 0, changed);
    if (ret < 0) return ret;
    std::string hostif;
    ret = VmdbVmCfgGetText(ctx, sp + "hostif", &hostif);
    if (ret < 0) return ret;
    // The reverse of ReadDiskType: "device" gives "rawDisk", "file" gives "plainDisk" with the
    // flat node set and otherwise the bus's own type, "scsi-hardDisk" or "ata-hardDisk".
    if (hostif == "device") {
      type = "rawDisk";
    } else if (hostif == "file") {
      uint8_t flat = 0;
      ret = Vmdb_GetBool(ctx, (sp + "hostif/file/flat").c_str(), &flat);
      if (ret < 0) return ret;
      type = flat != 0 ? "plainDisk" : bus.hardDiskType;
    }
    // Any other interface names no disk type: the key keeps its value.
    ret = VmdbVmCfgWriteEnum(ctx, (sp + "mode").c_str(), ops, (prefix + ".mode").c_str(),
                             "persistent", VmdbVmCfgDiskModeMap, changed);
    if (ret < 0) return ret;
  } else if (subclass == "cdrom") {
    std::string hp = sp + "hostif/";
    std::string hostif;
    ret = VmdbVmCfgGetText(ctx, sp + "hostif", &hostif);
    if (ret < 0) return ret;
    if (hostif == "image") {
      ret = WriteDiskFile(ctx, hp + "image/filePath", ops, bus, prefix, changed);
      if (ret < 0) return ret;
      type = "cdrom-image";
      image = true;
    } else if (hostif == "device") {
      ret = WriteDiskFile(ctx, hp + "device/hostdev", ops, bus, prefix, changed);
      // The steps after the file are skipped once ret is negative, and the check after the raw
      // node returns the first failure of the whole chain.
      if (ret >= 0) {
        ret = VmdbVmCfgWriteBool(ctx, (hp + "device/exclusive").c_str(), ops,
                                 (prefix + ".exclusive").c_str(), 0, changed);
      }
      if (ret >= 0) {
        ret = VmdbVmCfgWriteBool(ctx, (hp + "device/clientDevice").c_str(), ops,
                                 (prefix + ".clientDevice").c_str(), 0, changed);
      }
      uint8_t raw = 0;
      if (ret >= 0) ret = Vmdb_GetBool(ctx, (hp + "device/raw").c_str(), &raw);
      if (ret < 0) return ret;
      // The plain name differs by bus, "scsi-cdrom" or "atapi-cdrom", but both read alike, so a
      // key that already holds another plain CD-ROM text is not rewritten.
      type = raw != 0 ? "cdrom-raw" : bus.cdromType;
    }
    // A drive without a host interface has nothing to say about its file
    // or type: those keys keep their values.
  } else if (subclass == "passthru" && bus.scsi) {
    type = "scsi-passthru";
    ret = WriteDiskFile(ctx, sp + "hostdev", ops, bus, prefix, changed);
    if (ret < 0) return ret;
  }
  if (type != nullptr) {
    // Kept apart from *changed, which an earlier key may already have raised: the step for image
    // drives below must know whether the type key itself was set in this call.
    uint8_t typeSet = 0;
    VmdbVmCfgSetCfgReading(
        ops, typeKey.c_str(), bus.hardDiskType, type,
        [&](const char *current) { return TypeReadsAs(bus, current, type); }, &typeSet);
    // A drive that becomes an image drive is no client's device any more;
    // one that stays one keeps its key as it is.
    if (typeSet != 0 && image) {
      VmdbVmCfgSetCfgBool(ops, (prefix + ".clientDevice").c_str(), 0, 0, changed);
    }
    if (typeSet != 0) *changed = 1;
  }
  // Reached for every present device whose steps succeeded, also one whose subclass or interface
  // matched no branch above.
  return VmdbVmCfgWriteDeviceMedia(ctx, ops, el, prefix, subclass != "disk", changed);
}

// The texts the controller writer lets into the configuration; both lists end in null, where OneOf
// stops.
const char *const kScsiBuses[] = {"physical", "virtual", "none", nullptr};
const char *const kScsiTypes[] = {"orkbuslogic", "orklsilogic", "buslogic", "lsilogic", nullptr};

bool OneOf(const std::string &text, const char *const *names) {
  for (const char *const *n = names; *n != nullptr; ++n) {
    // Case counts here, so "LsiLogic" is not accepted although "lsilogic" is.
    if (text == *n) return true;
  }
  return false;
}

// The controller type that the controller's own present element names
// (exactly one of the accepted types), else none.
VmdbResult ElementScsiType(VmdbCtx *ctx, int32_t n, std::string *type, bool *present) {
  char path[VMDB_PATH_BUF_SIZE];
  *present = false;
  type->clear();
  VmdbResult ret = VmdbVmCfgFindDevice(ctx, "scsiCtlr", nullptr, &n, path);
  // A result that is neither VMDB_S_OK nor negative means there is no such element. It goes back
  // as it is with *present false, which is why the callers test for a negative result and not for
  // VMDB_S_OK.
  if (ret != VMDB_S_OK) return ret;
  std::string el = path;
  uint8_t p = 0;
  ret = Vmdb_GetBool(ctx, (el + "present").c_str(), &p);
  if (ret < 0 || p == 0) return ret;
  *present = true;
  ret = VmdbVmCfgGetText(ctx, el + "class/scsiCtlr/virtualDev", type);
  // An unaccepted type is emptied while *present stays true, so "present" and "has a type" must be
  // tested separately.
  if (ret >= 0 && !OneOf(*type, kScsiTypes)) type->clear();
  return ret;
}

}  // namespace

// Reads up to four controllers. The controller's number goes into the element, the name and the ix
// node, so a gap in the numbering is kept.
VmdbResult VmdbVmCfgReadScsiCtlr(VmdbCtx *ctx, const VmdbVmCfgOps *ops, VmdbVmCfgSeenSet *seen) {
  VmdbResult ret = VMDB_S_OK;
  int32_t count = 0;
  for (int n = 0; n < 4 && ret >= 0; ++n) {
    std::string prefix = VMDB_VMCFG_KEY("scsi%d", n);
    if (ops->getBool(ops->context, 0, (prefix + ".present").c_str()) == 0) continue;
    std::string el = VMDB_VMCFG_PATH("dev/#_scsiCtlr%d/", n);
    seen->insert(el);
    std::string type;
    ret = VmdbVmCfgGetTypeString(ops, "buslogic", prefix + ".virtualDev", &type);
    if (ret < 0) break;
    VmdbVmCfgText bus = VmdbVmCfgGetString(ops, nullptr, prefix + ".sharedBus");
    // The index counts the controllers found, the name gives the number: with only scsi0 and scsi2
    // present, "SCSI Controller 0" gets 150001 and "SCSI Controller 2" gets 150002.
    ret = VmdbVmCfgReadDeviceHead(ctx, ops, el, 150000 + ++count,
                                  VMDB_VMCFG_KEY("SCSI Controller %d", n), prefix, "scsiCtlr",
                                  false);
    std::string cp = el + "class/scsiCtlr/";
    if (ret >= 0) ret = VmdbVmCfgSetVmdbString(ctx, (cp + "virtualDev").c_str(), type.c_str());
    if (ret >= 0) ret = VmdbVmCfgSetVmdbString(ctx, (cp + "sharedBus").c_str(), bus.c_str());
    if (ret >= 0) ret = VmdbVmCfgSetVmdbLong(ctx, (cp + "ix").c_str(), n);
  }
  if (ret < 0) Log_Printf("VmdbVmCfgReadScsiCtlr failed ret = %s\n", Vmdb_ErrorText(ret));
  return ret;
}

// The controllers' present keys are settled once, by the SCSI device
// writer, from the elements and their devices together; here only the
// controller's own nodes.
VmdbResult VmdbVmCfgWriteScsiCtlr(VmdbCtx *ctx, const VmdbVmCfgOps *ops, uint8_t *changed) {
  for (int32_t n = 0; n < 4; ++n) {
    char path[VMDB_PATH_BUF_SIZE];
    VmdbResult ret = VmdbVmCfgFindDevice(ctx, "scsiCtlr", nullptr, &n, path);
    if (ret < 0) return ret;
    // A controller without an element, or with one that is not present, keeps its keys as they
    // are.
    if (ret != VMDB_S_OK) continue;
    std::string el = path;
    uint8_t present = 0;
    ret = Vmdb_GetBool(ctx, (el + "present").c_str(), &present);
    if (ret < 0) return ret;
    if (present == 0) continue;
    std::string prefix = VMDB_VMCFG_KEY("scsi%d", n);
    ret = VmdbVmCfgWriteDeviceMedia(ctx, ops, el, prefix, false, changed);
    if (ret < 0) return ret;
    std::string bus;
    std::string type;
    ret = VmdbVmCfgGetText(ctx, el + "class/scsiCtlr/sharedBus", &bus);
    if (ret < 0) return ret;
    ret = VmdbVmCfgGetText(ctx, el + "class/scsiCtlr/virtualDev", &type);
    if (ret < 0) return ret;
    // A text outside the accepted list is passed over without an error, and the key keeps its
    // value.
    if (OneOf(bus, kScsiBuses)) {
      VmdbVmCfgSetCfgString(ops, (prefix + ".sharedBus").c_str(), nullptr, bus.c_str(), changed);
    }
    if (OneOf(type, kScsiTypes)) {
      // The default must stay the one VmdbVmCfgReadScsiCtlr uses, so that a missing key means the
      // same type in both directions.
      VmdbVmCfgSetCfgString(ops, (prefix + ".virtualDev").c_str(), "buslogic", type.c_str(),
                            changed);
    }
  }
  return VMDB_S_OK;
}

VmdbResult VmdbVmCfgReadScsi(VmdbCtx *ctx, const VmdbVmCfgOps *ops, int32_t *disks,
                             int32_t *cdroms, VmdbVmCfgSeenSet *seen) {
  return ReadDisks(ctx, ops, kScsiBus, disks, cdroms, seen);
}

// Writes the devices of each controller first and only then settles that controller's present key,
// because the answer depends on whether one of its 16 devices is present or was added.
VmdbResult VmdbVmCfgWriteScsi(VmdbCtx *ctx, const VmdbVmCfgOps *ops, uint8_t *changed) {
  for (int32_t n = 0; n < kScsiBus.ctlrs; ++n) {
    std::string ownType;
    bool elementPresent = false;
    VmdbResult ret = ElementScsiType(ctx, n, &ownType, &elementPresent);
    if (ret < 0) return ret;
    bool anyPresent = false;
    bool anyAdded = false;
    for (int32_t m = 0; m < kScsiBus.units; ++m) {
      uint8_t present = 0;
      uint8_t added = 0;
      ret = WriteDisk(ctx, ops, kScsiBus, n, m, changed, &present, &added);
      if (ret < 0) return ret;
      anyPresent = anyPresent || present != 0;
      anyAdded = anyAdded || added != 0;
    }
    // Written once, from the element and the devices together, so that
    // an accessor whose gets do not see this write's sets ends the same. A
    // controller is present with its element, or made present by a device
    // this write adds; devices that were there already keep the key as it
    // is (a configuration may list them under a controller it leaves out).
    std::string prefix = VMDB_VMCFG_KEY("scsi%d", n);
    std::string ctlrKey = prefix + ".present";
    // Brought to 0 or 1 so that it can be compared with the new state below.
    uint8_t current = ops->getBool(ops->context, 0, ctlrKey.c_str()) != 0 ? 1 : 0;
    // With no element, a new device at scsi1:0 turns scsi1 on; a device that was there before
    // leaves the key at 0 or 1 as found; no device at all turns a 1 into 0.
    bool ctlrPresent = elementPresent || anyAdded || (anyPresent && current != 0);
    if (current == (ctlrPresent ? 1 : 0)) continue;
    ops->setBool(ops->context, ctlrPresent ? 1 : 0, ctlrKey.c_str());
    *changed = 1;
    // Only a controller just switched on for its devices goes on from here; one with a present
    // element has its type written by VmdbVmCfgWriteScsiCtlr.
    if (!ctlrPresent || elementPresent) continue;
    // A controller that only its devices make present takes the type of
    // controller 0, as this write leaves it.
    std::string type0;
    bool present0 = false;
    // The element is asked before the key, since the accessor's gets may not show a type set
    // earlier in the same write. The key serves when controller 0 has no present element or no
    // accepted type, which is also the case when n is 0 here.
    ret = ElementScsiType(ctx, 0, &type0, &present0);
    if (ret < 0) return ret;
    if (type0.empty()) {
      VmdbVmCfgText key0 = VmdbVmCfgGetString(ops, "buslogic", "scsi0.virtualDev");
      type0 = key0.has ? key0.text : "buslogic";
    }
    VmdbVmCfgSetCfgString(ops, (prefix + ".virtualDev").c_str(), "buslogic", type0.c_str(),
                          changed);
  }
  return VMDB_S_OK;
}

VmdbResult VmdbVmCfgReadIde(VmdbCtx *ctx, const VmdbVmCfgOps *ops, int32_t *disks,
                            int32_t *cdroms, VmdbVmCfgSeenSet *seen) {
  return ReadDisks(ctx, ops, kIdeBus, disks, cdroms, seen);
}

// Only the devices are written: the IDE bus has no controller keys here, so whether a device is
// present or was added needs no follow-up.
VmdbResult VmdbVmCfgWriteIde(VmdbCtx *ctx, const VmdbVmCfgOps *ops, uint8_t *changed) {
  for (int32_t n = 0; n < kIdeBus.ctlrs; ++n) {
    for (int32_t m = 0; m < kIdeBus.units; ++m) {
      uint8_t present = 0;
      uint8_t added = 0;
      VmdbResult ret = WriteDisk(ctx, ops, kIdeBus, n, m, changed, &present, &added);
      if (ret < 0) return ret;
    }
  }
  return VMDB_S_OK;
}

namespace {

// The words of the ".fileType" key. The tree says "image" where the key says "file", and both
// directions translate between the two.
const char *const kFloppyHostifs[] = {"device", "file", nullptr};

const char *FloppyFileDefault(int n) { return n == 0 ? "/dev/fd0" : "/dev/fd1"; }

}  // namespace

VmdbResult VmdbVmCfgReadFloppy(VmdbCtx *ctx, const VmdbVmCfgOps *ops, VmdbVmCfgSeenSet *seen) {
  VmdbResult ret = VMDB_S_OK;
  int32_t count = 0;
  for (int n = 0; n < 2 && ret >= 0; ++n) {
    std::string prefix = VMDB_VMCFG_KEY("floppy%d", n);
    // Without a present key the first drive exists and the second does not. The writer passes the
    // same defaults, and the two must agree.
    if (ops->getBool(ops->context, n == 0 ? 1 : 0, (prefix + ".present").c_str()) == 0) continue;
    std::string type;
    ret = VmdbVmCfgGetTypeString(ops, "device", prefix + ".fileType", &type);
    if (ret < 0) break;
    VmdbVmCfgText file = VmdbVmCfgGetString(ops, FloppyFileDefault(n), prefix + ".fileName");
    std::string el = VMDB_VMCFG_PATH("dev/#_floppy%d/", n);
    seen->insert(el);
    // The index counts the drives found, the name follows the position: floppy1 on its own gets
    // index 40001 and the name "Floppy 2".
    ret = VmdbVmCfgReadDeviceHead(ctx, ops, el, 40000 + ++count,
                                  VMDB_VMCFG_KEY("Floppy %d", n + 1), prefix, "floppy", true);
    std::string cp = el + "class/floppy/";
    if (ret >= 0) ret = VmdbVmCfgSetVmdbLong(ctx, (cp + "ix").c_str(), n);
    if (ret < 0) break;
    const char *hostif = VmdbVmCfgChoiceOf(type.c_str(), kFloppyHostifs, (prefix + ".fileType").c_str());
    // A ".fileType" outside the two words leaves the drive with its head and ix node but sets no
    // interface; the remaining drive is still read.
    if (hostif == nullptr) continue;
    if (strcmp(hostif, "device") == 0) {
      ret = VmdbVmCfgSetVmdbString(ctx, (cp + "hostif").c_str(), "device");
      if (ret >= 0) {
        ret = VmdbVmCfgSetVmdbString(ctx, (cp + "hostif/device/hostdev").c_str(), file.c_str());
      }
    } else {
      ret = VmdbVmCfgSetVmdbString(ctx, (cp + "hostif").c_str(), "image");
      if (ret >= 0) {
        ret = VmdbVmCfgSetVmdbString(ctx, (cp + "hostif/image/filePath").c_str(), file.c_str());
      }
    }
  }
  if (ret < 0) Log_Printf("VmdbVmCfgReadFloppy failed ret = %s\n", Vmdb_ErrorText(ret));
  return ret;
}

VmdbResult VmdbVmCfgWriteFloppy(VmdbCtx *ctx, const VmdbVmCfgOps *ops, uint8_t *changed) {
  for (int32_t n = 0; n < 2; ++n) {
    std::string prefix = VMDB_VMCFG_KEY("floppy%d", n);
    std::string el;
    uint8_t present = 0;
    // The floppy has no controller, so that argument is null and the element is found by its unit
    // alone.
    VmdbResult ret = VmdbVmCfgWriteDevicePresent(ctx, ops, "floppy", nullptr, &n,
                                                 prefix + ".present", n == 0 ? 1 : 0, changed,
                                                 &el, &present);
    if (ret < 0) return ret;
    if (present == 0) continue;
    ret = VmdbVmCfgWriteDeviceMedia(ctx, ops, el, prefix, true, changed);
    if (ret < 0) return ret;
    // Has no trailing slash because the node itself is read first; the image or device part is
    // appended further down.
    std::string hp = el + "class/floppy/hostif";
    std::string hostif;
    ret = VmdbVmCfgGetText(ctx, hp, &hostif);
    if (ret < 0) return ret;
    // Without a host interface the drive says nothing about its type or
    // file: those keys keep what they hold.
    bool image = hostif == "image";
    if (!image && hostif != "device") continue;
    VmdbVmCfgSetCfgChoice(ops, (prefix + ".fileType").c_str(), "device", image ? "file" : "device",
                          kFloppyHostifs, changed);
    // Compared with the reader's default, so that a drive read from a
    // configuration without a file name writes none back.
    ret = VmdbVmCfgWriteString(ctx, (hp + (image ? "/image/filePath" : "/device/hostdev")).c_str(),
                               ops, (prefix + ".fileName").c_str(), FloppyFileDefault(n), changed);
    if (ret < 0) return ret;
  }
  return VMDB_S_OK;
}
