/*
 * Carries out the console's disk commands by turning their values under in/ into messages to the
 * peer and writing what comes back under out/. Some commands end with the reply itself, which
 * carries a record or an error text; others pass the send status to TesselCmdAwait and take their
 * result from that wait. TesselDiskInfoDone is the far end of such a wait: it fills out/, and
 * TesselCmdGetDiskInfo then reads out/hostif back to choose its next request. Disk records are
 * unpacked and packed for the peer's major version, so both directions must use the version of the
 * connected peer.
 */
#include "tessel/diskcmds.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "runtime/config.h"
#include "tessel/busy.h"
#include "tessel/cmd.h"
#include "tessel/db.h"
#include "tessel/diskinfo.h"
#include "tessel/hostdata.h"
#include "tessel/ipcsend.h"
#include "tessel/owned.h"
#include "tessel/peerversion.h"
#include "tessel/utilcmd.h"

namespace {

constexpr int64_t kSectorBytes = 512;
// A preallocated disk's and a raw disk's partitions as the bridge grants them.
constexpr int32_t kAccessNone = 0;
constexpr int32_t kAccessGranted = 2;

// The record in a reply for a peer of that major version; null (with the
// command's result -6 in *rc) when the reply has none or the record is
// malformed.
std::unique_ptr<RawDiskInfo> RawRecord(int major, const TesselOwnedBytes &bytes, int *rc) {
  // On success *rc is left alone, so the caller must set it beforehand; this lets two records be
  // read in a row and checked with one test. An empty reply counts as malformed here, because the
  // unmarshalling returns null for it.
  auto record = TesselDiskUnmarshalRawInfo(major, bytes.data, bytes.size);
  if (record == nullptr) *rc = VMDB_E_INVALID_ARG;
  return record;
}

// One element a partition under array (".../partition/#"), its index the
// partition's position in lower-case hexadecimal.
VmdbResult WritePartitions(VmdbCtx *ctx, const char *array, const RawDiskInfo &record) {
  // The first failed write ends the loop and is returned; elements written before it stay. With
  // array "out/partition/#", the eleventh partition (n = 10) is written under "out/partition/#a/".
  VmdbResult rc = VMDB_S_OK;
  for (size_t n = 0; n < record.partitions.size() && rc >= 0; n++) {
    const RawDiskPartition &p = record.partitions[n];
    char base[VMDB_PATH_BUF_SIZE];
    snprintf(base, sizeof base, "%s%zx/", array, n);
    std::string b = base;
    // Any access value other than none reads as accessible, not just the granted one.
    rc = Vmdb_SetBool(ctx, (b + "accessible").c_str(), p.access != kAccessNone);
    if (rc >= 0) rc = Vmdb_SetInt64(ctx, (b + "start").c_str(), p.startSector);
    // For example, start 63 and end 2111 give 2048 sectors, written as 1048576 bytes.
    if (rc >= 0) {
      // A peer's end before its start is its own fault; the count wraps as
      // the peer's unsigned arithmetic would.
      rc = Vmdb_SetInt64(ctx, (b + "size").c_str(), TesselSectorBytes(p.endSector - p.startSector));
    }
    // A partition without a type text gets no type value at all, rather than an empty one.
    if (rc >= 0 && p.type) rc = Vmdb_Set(ctx, (b + "type").c_str(), p.type->c_str());
  }
  return rc;
}

// The controller of the host's device list named like the device: the
// first element of that name that is a SCSI or IDE disk.
VmdbResult FindDeviceController(const std::string &device, const char **ctlr) {
  // The search uses a context of its own, so moving to the host path leaves the command's context
  // where its in/ and out/ paths resolve.
  TesselOwnedCtx ctx;
  VmdbResult rc = ctx.Open();
  if (rc >= 0) rc = Vmdb_SetCurrentPath(ctx, TesselHostPath());
  char child[VMDB_PATH_BUF_SIZE] = "dev/#";
  // The loop also stops once *ctlr is set, so the caller must pass it in as null. It stays null
  // when no device matches, which is not a failure.
  while (rc >= 0 && Vmdb_ChildNext(ctx, child, child) == VMDB_S_OK && *ctlr == nullptr) {
    VmdbResult r = VMDB_S_OK;
    std::string c = child;
    // A device of the right name but another class or subclass does not end the search; a later
    // element of the same name can still match.
    if (TesselCmdText(ctx, (c + "name").c_str(), &r) != device) continue;
    std::string cls = TesselCmdText(ctx, (c + "class").c_str(), &r);
    if (cls == "scsiDev" && TesselCmdText(ctx, (c + "class/scsiDev/subclass").c_str(), &r) == "disk") {
      *ctlr = "scsi";
    } else if (cls == "ideDev" &&
               TesselCmdText(ctx, (c + "class/ideDev/subclass").c_str(), &r) == "disk") {
      *ctlr = "ide";
    }
    if (r < 0) rc = r;
  }
  return rc;
}

// getDiskInfo of a disk on a host device: its descriptor's partitions and
// the device they lie on.
int RawDiskDetails(VmdbCtx *ctx, const char *opPath, const std::string &file) {
  // The reply holds two records: the descriptor supplies the partitions with their access, the
  // device record only the name of the host device.
  TesselOwnedBytes descriptor, device;
  TesselOwnedText error;
  IPCSendStatus sent = TesselSend(TESSEL_MSG_DISK_SAFE_RAW_DISK_LOAD, file.c_str(),
                                  &descriptor.data, &descriptor.size, &device.data, &device.size,
                                  error.out());
  if (sent != IPC_SEND_REPLIED) return VMDB_E_FAIL;
  if (!error.empty()) return TesselCmdFailWith(ctx, opPath, error.get());
  int major = TesselPeerMajor();
  int rc = 0;
  auto parts = RawRecord(major, descriptor, &rc);
  auto disk = RawRecord(major, device, &rc);
  // One test covers both records, since RawRecord changes rc only on failure; past it neither
  // pointer is null.
  if (rc < 0) return rc;
  std::string name = disk->name.value_or("");
  VmdbResult r = Vmdb_Set(ctx, "out/hostif", "device");
  if (r >= 0) r = Vmdb_Set(ctx, "out/hostif/device/hostdev", name.c_str());
  if (r >= 0) r = Vmdb_Set(ctx, "out/hostif/device/accessType", "partition");
  if (r >= 0) r = WritePartitions(ctx, "out/hostif/device/accessType/partition/#", *parts);
  const char *ctlr = nullptr;
  if (r >= 0) r = FindDeviceController(name, &ctlr);
  // Without a match, out/ctlrType keeps the value TesselDiskInfoDone wrote from the peer's own
  // controller text.
  if (r >= 0 && ctlr != nullptr) r = Vmdb_Set(ctx, "out/ctlrType", ctlr);
  return r;
}

// The host device a command names, as the peer knows it.
int ReadHostDevice(VmdbCtx *ctx, const char *path, std::string *device) {
  VmdbResult rc = VMDB_S_OK;
  std::string text = TesselCmdText(ctx, path, &rc);
  if (rc < 0) return rc;
  // The path check runs on the device name after any prefix is cut, because that is the text sent
  // to the peer.
  if (!TesselHostDevice(TesselHostPlatform(), text, device) || !TesselPeerPathOk(*device)) {
    return VMDB_E_INVALID_ARG;
  }
  return 0;
}

// Disk_SafeRawDiskGetInfo for a host device: its record, or null with the
// command's result in *rc.
std::unique_ptr<RawDiskInfo> DeviceRecord(VmdbCtx *ctx, const char *opPath,
                                          const std::string &device, int *rc) {
  TesselOwnedBytes bytes;
  TesselOwnedText error;
  IPCSendStatus sent = TesselSend(TESSEL_MSG_DISK_SAFE_RAW_DISK_GET_INFO, device.c_str(),
                                  &bytes.data, &bytes.size, error.out());
  // Each null return must leave a negative result in *rc, as the callers return that value as the
  // command's result once they see null.
  if (sent != IPC_SEND_REPLIED) {
    *rc = VMDB_E_FAIL;
    return nullptr;
  }
  // The peer's own text is not shown; what it posted during the command is.
  if (!error.empty()) {
    *rc = TesselCmdFailWith(ctx, opPath, TesselBusyErrorTextOr(VMDB_E_FAIL));
    return nullptr;
  }
  return RawRecord(TesselPeerMajor(), bytes, rc);
}

// The record's hardware version and reserved word as every record sent
// carries them.
int32_t HwVersion() { return Config_GetLong(1, "virtualHW.version"); }

// createDisk of a preallocated disk file.
int CreateFlatDisk(VmdbCtx *ctx, const char *opPath, const std::string &file, const char *ctlr,
                   int64_t size) {
  uint32_t sectors = 0;
  // Whole sectors only: 1048576 bytes become 2048 sectors, and a remainder below 512 bytes is
  // dropped. The size is checked before the peer is asked anything.
  if (TesselFlatDiskSectors(size, &sectors) < 0) return VMDB_E_INVALID_ARG;
  int32_t geometry[4] = {0, 0, 0, 0};
  TesselOwnedBytes bytes;
  TesselOwnedText error;
  // The peer fills in the four geometry numbers and a parameter record; both go back to it in the
  // create message below. A count of 2^31 sectors or more travels as a negative number with the
  // same bits.
  IPCSendStatus sent = TesselSend(TESSEL_MSG_DISK_GET_PLAIN_FILE_PARAMS, file.c_str(), ctlr,
                                  static_cast<int32_t>(sectors), &geometry[0], &geometry[1],
                                  &geometry[2], &geometry[3], &bytes.data, &bytes.size,
                                  error.out());
  if (sent != IPC_SEND_REPLIED) return VMDB_E_FAIL;
  if (!error.empty()) return TesselCmdFailWith(ctx, opPath, error.get());
  // The version is read once so that unpacking, repacking and the choice of create message all
  // agree on one record layout.
  int major = TesselPeerMajor();
  auto params = TesselDiskUnmarshalPlainParams(major, bytes.data, bytes.size);
  if (params == nullptr) return VMDB_E_INVALID_ARG;
  // These two fields are set here whatever the peer sent; the marshalling writes each of them only
  // for versions whose record has it.
  params->hwVersion = HwVersion();
  params->reserved = 0;
  std::unique_ptr<uint8_t[]> buf(new uint8_t[TESSEL_DISK_BUFFER_SIZE]);
  size_t n = 0;
  int rc = TesselDiskMarshalPlainParams(major, *params, buf.get(), TESSEL_DISK_BUFFER_SIZE, &n);
  if (rc < 0) return rc;
  if (!TesselPeerHas(TesselPeerFeature::DiskCreate2, major)) {
    sent = TesselSend(TESSEL_MSG_DISK_CREATE_PLAIN_DISK, file.c_str(), geometry[0], geometry[1],
                      geometry[2], geometry[3], buf.get(), static_cast<int>(n));
  } else {
    sent = TesselSend(TESSEL_MSG_DISK_CREATE_PLAIN_DISK2, file.c_str(), geometry[0], geometry[1],
                      geometry[2], geometry[3], buf.get(), static_cast<int>(n), 0);
  }
  // The reply to the create message does not end the command; its result comes from the wait.
  return TesselCmdAwait(ctx, opPath, sent);
}

// createDisk of a raw disk descriptor for a host device: the device's
// partitions with the access the console grants.
int CreateDeviceDisk(VmdbCtx *ctx, const char *opPath, const std::string &file) {
  std::string device;
  int rc = ReadHostDevice(ctx, "in/hostif/device/hostdev", &device);
  if (rc < 0) return rc;
  auto record = DeviceRecord(ctx, opPath, device, &rc);
  if (record == nullptr) return rc;
  // The access values the peer reported are cleared first, so a partition the console does not
  // mention is saved with no access.
  for (RawDiskPartition &p : record->partitions) p.access = kAccessNone;
  char access[256];
  VmdbResult r = Vmdb_Get(ctx, "in/hostif/device/accessType", access, sizeof access);
  if (r < 0) return r;
  if (strcmp(access, "wholeDisk") == 0) {
    for (RawDiskPartition &p : record->partitions) p.access = kAccessGranted;
  } else if (strcmp(access, "partition") == 0) {
    char child[VMDB_PATH_BUF_SIZE] = "in/hostif/device/accessType/partition/#";
    // Each element names a partition by its start sector, not by its index. When two elements give
    // the same start, the one visited later decides.
    while (Vmdb_ChildNext(ctx, child, child) == VMDB_S_OK) {
      std::string c = child;
      int64_t start = 0;
      uint8_t accessible = 0;
      r = Vmdb_GetInt64(ctx, (c + "start").c_str(), &start);
      if (r >= 0) r = Vmdb_GetBool(ctx, (c + "accessible").c_str(), &accessible);
      // A failed read ends the command before the descriptor is saved, so no half-applied choice
      // of partitions reaches the peer.
      if (r < 0) return r;
      for (RawDiskPartition &p : record->partitions) {
        // Compared in 64 bits so that a large start is not cut down to a false match: 4294967359
        // (2^32 + 63) does not match a partition at 63. A start that matches no partition is
        // ignored.
        if (static_cast<int64_t>(p.startSector) == start) {
          p.access = accessible ? kAccessGranted : kAccessNone;
          break;
        }
      }
    }
  } else {
    // An access type other than the two above is refused rather than treated as no access.
    return VMDB_E_INVALID_ARG;
  }
  record->hwVersion = HwVersion();
  record->reserved = 0;
  std::unique_ptr<uint8_t[]> buf(new uint8_t[TESSEL_DISK_BUFFER_SIZE]);
  size_t n = 0;
  // The same record that described the device goes back as the new descriptor, with only access,
  // hardware version and reserved word changed.
  rc = TesselDiskMarshalRawInfo(TesselPeerMajor(), *record, buf.get(), TESSEL_DISK_BUFFER_SIZE, &n);
  if (rc < 0) return rc;
  IPCSendStatus sent =
      TesselSend(TESSEL_MSG_DISK_SAFE_RAW_DISK_SAVE, file.c_str(), buf.get(), static_cast<int>(n));
  // Unlike the file-backed disks, this one is finished when the save is replied to; there is no
  // wait.
  return sent == IPC_SEND_REPLIED ? 0 : VMDB_E_FAIL;
}

}  // namespace

bool TesselHostDevice(int platform, const std::string &text, std::string *device) {
  if (platform != TESSEL_HOST_WINDOWS) {
    *device = text;
    return true;
  }
  // On a Windows host "abcdX" gives "X", while "abcd" is refused because nothing would remain.
  if (text.size() <= 4) return false;
  *device = text.substr(4);
  return true;
}

// Widened before multiplying: 4294967295 sectors give 2199023255040 bytes, which would overflow 32
// bits.
int64_t TesselSectorBytes(uint32_t sectors) { return static_cast<int64_t>(sectors) * kSectorBytes; }

int TesselFlatDiskSectors(int64_t size, uint32_t *sectors) {
  // The largest size accepted is 2199023255551 bytes, one below 2^41; size 0 passes and gives 0
  // sectors. On failure *sectors is not written.
  if (size < 0 || size / kSectorBytes > static_cast<int64_t>(UINT32_MAX)) return VMDB_E_INVALID_ARG;
  *sectors = static_cast<uint32_t>(size / kSectorBytes);
  return 0;
}

const char *TesselCtlrType(const char *controller) {
  // A null controller falls through to "other". The results are string literals, so the caller has
  // nothing to free.
  if (controller != nullptr && strcasecmp(controller, "ide") == 0) return "ide";
  if (controller != nullptr && strcasecmp(controller, "scsi") == 0) return "scsi";
  return "other";
}

int TesselCmdGetDiskInfo(VmdbCtx *ctx, const char *opPath) {
  VmdbResult r = VMDB_S_OK;
  std::string file = TesselCmdText(ctx, "in/file", &r);
  if (r < 0) return r;
  if (file.empty() || !TesselPeerPathOk(file)) return VMDB_E_INVALID_ARG;
  int major = TesselPeerMajor();
  IPCSendStatus sent;
  // The newest request the peer has is tried first; a peer with neither later form gets the
  // original one, which takes no extra argument.
  if (TesselPeerHas(TesselPeerFeature::DiskInfo3, major)) {
    sent = TesselSend(TESSEL_MSG_PUI_GET_DISK_INFO3, file.c_str(), 0);
  } else if (TesselPeerHas(TesselPeerFeature::DiskInfo2, major)) {
    sent = TesselSend(TESSEL_MSG_PUI_GET_DISK_INFO2, file.c_str(), 0);
  } else {
    sent = TesselSend(TESSEL_MSG_PUI_GET_DISK_INFO, file.c_str());
  }
  int rc = TesselCmdAwait(ctx, opPath, sent);
  if (rc < 0) return rc;
  // This value was written by TesselDiskInfoDone during the wait, so it can be read only after the
  // wait succeeded.
  std::string hostif = TesselCmdText(ctx, "out/hostif", &r);
  if (r < 0) return r;
  if (hostif == "file") {
    // A disk in a file needs a second request and a second wait, for the free space; the command's
    // result is then that of the second wait.
    return TesselCmdAwait(ctx, opPath, TesselSend(TESSEL_MSG_PUI_GET_FREE_SPACE, file.c_str(), 0));
  }
  if (hostif == "device") return RawDiskDetails(ctx, opPath, file);
  return 0;
}

int TesselDiskInfoDone(bool ok, uint32_t capacity, int32_t kind, const char *controller,
                       uint32_t used) {
  TesselCmdAnswer answer;
  // With no command waiting for it, the report is dropped without writing anything.
  if (!answer.awaited()) return 0;
  VmdbCtx *ctx = answer.ctx();
  VmdbResult rc = answer.setup();
  // A report of failure skips the writes below but still reaches Finish, so the waiting command
  // ends with the error.
  if (rc >= 0 && !ok) rc = VMDB_E_FAIL;
  if (rc >= 0) rc = Vmdb_Set(ctx, "out/ctlrType", TesselCtlrType(controller));
  if (rc >= 0) rc = Vmdb_SetBool(ctx, "out/legacy", 1);
  if (rc >= 0) rc = Vmdb_SetInt64(ctx, "out/capacity", TesselSectorBytes(capacity));
  if (rc >= 0 && (kind == 2 || kind == 3)) {
    rc = Vmdb_Set(ctx, "out/hostif", "file");
    if (rc >= 0) rc = Vmdb_SetBool(ctx, "out/hostif/file/mono", 0);
    if (rc >= 0) {
      // Kind 3 reports the space in use, kind 2 its full capacity. With capacity 2097152 and used
      // 204800 sectors, kind 3 gives 104857600 bytes and kind 2 gives 1073741824.
      rc = Vmdb_SetInt64(ctx, "out/hostif/file/spaceUsed",
                         TesselSectorBytes(kind == 3 ? used : capacity));
    }
    if (rc >= 0) rc = Vmdb_SetBool(ctx, "out/hostif/file/flat", kind == 2);
  } else if (rc >= 0 && (kind == 1 || kind == 5)) {
    // Only the interface type is set here; for a device TesselCmdGetDiskInfo goes on to
    // RawDiskDetails, which adds the device name and partitions.
    rc = Vmdb_Set(ctx, "out/hostif", "device");
  } else if (rc >= 0) {
    rc = Vmdb_Set(ctx, "out/hostif", "other");
  }
  answer.Finish(rc);
  return 0;
}

int TesselCmdCreateDisk(VmdbCtx *ctx, const char *opPath) {
  VmdbResult r = VMDB_S_OK;
  std::string file = TesselCmdText(ctx, "in/file", &r);
  char ctlrType[64] = "";
  if (r >= 0) r = Vmdb_Get(ctx, "in/ctlrType", ctlrType, sizeof ctlrType);
  std::string hostif;
  if (r >= 0) hostif = TesselCmdText(ctx, "in/hostif", &r);
  if (r < 0) return r;
  if (!TesselPeerPathOk(file)) return VMDB_E_INVALID_ARG;
  // Exactly "scsi" selects SCSI; any other text, upper-case "SCSI" included, becomes "ide".
  const char *ctlr = strcmp(ctlrType, "scsi") == 0 ? "scsi" : "ide";

  if (hostif == "device") return CreateDeviceDisk(ctx, opPath, file);
  if (hostif != "file") return VMDB_E_INVALID_ARG;

  int64_t size = 0;
  uint8_t mono = 0, flat = 0, mosfs = 0;
  r = Vmdb_GetInt64(ctx, "in/hostif/file/size", &size);
  if (r >= 0) r = Vmdb_GetBool(ctx, "in/hostif/file/mono", &mono);
  if (r >= 0) r = Vmdb_GetBool(ctx, "in/hostif/file/flat", &flat);
  if (r >= 0) r = Vmdb_GetBool(ctx, "in/hostif/file/mosfs", &mosfs);
  if (r < 0) return r;
  // Refused before the flat test, so neither option is silently ignored for a preallocated or a
  // growable disk.
  if (mono || mosfs) return VMDB_E_NOT_IMPLEMENTED;
  if (flat) return CreateFlatDisk(ctx, opPath, file, ctlr, size);

  // The size travels as its two 32-bit words.
  uint64_t bytes = static_cast<uint64_t>(size);
  // For example, 5 GiB (5368709120 bytes) is sent as high 1 and low 1073741824. A low word of 2^31
  // or more goes out negative with its bits unchanged.
  int32_t high = static_cast<int32_t>(bytes >> 32);
  int32_t low = static_cast<int32_t>(bytes & 0xffffffffu);
  IPCSendStatus sent;
  if (!TesselPeerOffers(TesselPeerFeature::DiskCreate2)) {
    sent = TesselSend(TESSEL_MSG_PUI_DISK_COW_CREATE, file.c_str(), ctlr, high, low);
  } else {
    sent = TesselSend(TESSEL_MSG_PUI_DISK_COW_CREATE2, file.c_str(), ctlr, high, low, 1);
  }
  return TesselCmdAwait(ctx, opPath, sent);
}

int TesselCmdGetDiskPartitions(VmdbCtx *ctx, const char *opPath) {
  std::string device;
  int rc = ReadHostDevice(ctx, "in/hostdev", &device);
  if (rc < 0) return rc;
  // The record arrives with the reply, so the partitions are written at once with the access
  // values the peer reported.
  auto record = DeviceRecord(ctx, opPath, device, &rc);
  if (record == nullptr) return rc;
  return WritePartitions(ctx, "out/partition/#", *record);
}

int TesselCmdDefragmentDisk(VmdbCtx *ctx, const char *opPath) {
  VmdbResult r = VMDB_S_OK;
  std::string file = TesselCmdText(ctx, "in/file", &r);
  if (r < 0) return r;
  // Tested before the path, so a peer without the feature yields "not implemented" even for a path
  // that would be refused.
  if (!TesselPeerOffers(TesselPeerFeature::DiskDefragment)) return VMDB_E_NOT_IMPLEMENTED;
  if (!TesselPeerPathOk(file)) return VMDB_E_INVALID_ARG;
  return TesselCmdAwait(ctx, opPath, TesselSend(TESSEL_MSG_DISK_BIG_COW_DISK_SHRINK, file.c_str()));
}
