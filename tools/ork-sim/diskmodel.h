// The disk and file side of ork-sim's virtual machine (--model vm): what
// the legacy virtual-machine process answers when its user interface asks
// about disks, free space, directories, floppy images and defragmenting.
// Calls get their reply at once; the results come later as the *Done
// messages of the peer, each after a configurable delay, with success or
// failure as configured. The disks, host devices and directory listings are
// fixtures (tables below, in diskmodel.cpp); the records are built and read
// by ork-sim's own encoder (diskrecords.h). Knows nothing of the link: the
// simulator sends what the model hands back.
//
// Fixtures:
//   disks:      /vms/demo/demo.vmdk growable (kind 3), 8388608 sectors, 2000000
//               used, "scsi"; /vms/demo/flat.vmdk preallocated (kind 2),
//               4194304 sectors, "IDE"; /vms/demo/raw.vmdk raw (kind 1) on
//               /dev/sdb; /vms/demo/big.vmdk growable, 2^31 sectors (1 TiB);
//               /vms/demo/old.dsk kind 4; any other file: failure.
//   devices:    /dev/sdb (3 partitions), /dev/sdc (11), /dev/many (600: a
//               record of 16 KB), PhysicalDrive1 (2); any other: error text
//               "No such device".
//   listings:   /vms: directories demo, old; files demo.cfg, notes.txt,
//               other.cfg, demo.cfg.bak. /floppies: a.flp, a.flp.bak, ab.flp,
//               a; any other directory: failure.
//   free space: high word 1, low word 5 (4294967301 bytes) everywhere.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "ipcwire.h"

namespace orksim {

struct DiskModelOptions {
  int doneDelayMs = 0;
  std::set<std::string> fail;    // requests whose result is a failure
  std::set<std::string> silent;  // requests never answered by a *Done
  std::string records = "ok";    // "none": record replies carry no bytes; "malformed"
};

struct DiskOutgoing {
  std::string name;
  std::vector<ipcwire::Value> values;
  int delayMs = 0;
};

struct DiskAnswer {
  bool reply = false;  // a reply with replyValues is due at once
  std::vector<ipcwire::Value> replyValues;
  std::vector<DiskOutgoing> later;
  std::vector<std::string> notes;  // JSON objects for the transcript
};

class DiskModel {
 public:
  explicit DiskModel(DiskModelOptions options) : opt_(std::move(options)) {}
  // The request names the model answers.
  static const std::vector<std::string> &Requests();
  // The answer to request name with its decoded arguments, for a peer that
  // agreed on IPC major version major.
  DiskAnswer Answer(const std::string &name, int major,
                    const std::vector<ipcwire::Value> &args) const;

 private:
  DiskAnswer DiskInfo(const std::string &name, const std::vector<ipcwire::Value> &args) const;
  DiskAnswer RawLoad(int major, const std::vector<ipcwire::Value> &args) const;
  DiskAnswer RawGetInfo(int major, const std::vector<ipcwire::Value> &args) const;
  DiskAnswer RawSave(int major, const std::vector<ipcwire::Value> &args) const;
  DiskAnswer PlainParams(int major, const std::vector<ipcwire::Value> &args) const;
  DiskAnswer PlainCreate(const std::string &name, int major,
                         const std::vector<ipcwire::Value> &args) const;
  DiskAnswer Browse(const std::string &name, const std::vector<ipcwire::Value> &args) const;
  DiskAnswer Completion(const std::string &name, const std::vector<ipcwire::Value> &args) const;
  std::string Record(const std::string &bytes) const;
  bool Fails(const std::string &request) const { return opt_.fail.count(request) != 0; }
  void Later(DiskAnswer *a, const std::string &request, const std::string &name,
             std::vector<ipcwire::Value> values) const;

  DiskModelOptions opt_;
};

}  // namespace orksim
