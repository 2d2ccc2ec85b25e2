/*
 * Moves the settings of non-storage devices between flat configuration keys and device elements of
 * the value tree. A reader skips a device whose present key reads false; otherwise it records the
 * element path in the seen set, then fills the common head nodes and the class nodes. A writer
 * finds its element by class, and by index where several can exist, and writes the remaining keys
 * only for a device that is there. Both directions must use the same key with the same default,
 * since a missing key stands for that default. Serial and parallel ports share routines driven by
 * a table.
 */
#include "vmcfg/vmdbvmcfgdevices.h"

#include <strings.h>

#include <cstring>

#include "runtime/log.h"

namespace {

// Logs only negative results and hands ret back unchanged, so a reader can end with it. The line
// must hold exactly one %s, which takes the error text.
VmdbResult Failed(const char *line, VmdbResult ret) {
  if (ret < 0) Log_Printf(line, Vmdb_ErrorText(ret));
  return ret;
}

// compare() cuts the range to the text's own length, so a text shorter than the prefix, such as
// "bo" against "bond", is simply unequal and an empty one matches none of the prefixes used here.
bool StartsWith(const std::string &text, const char *prefix) {
  return text.compare(0, strlen(prefix), prefix) == 0;
}

}  // namespace

/*
 * Memory.
 */

VmdbResult VmdbVmCfgReadMemory(VmdbCtx *ctx, const VmdbVmCfgOps *ops, VmdbVmCfgSeenSet *seen) {
  // Memory has no present key, so its element is made on each read and is always in the seen set.
  std::string el = "dev/#_memory/";
  seen->insert(el);
  VmdbResult ret = VmdbVmCfgReadDeviceHead(ctx, ops, el, 10001, "Memory", "memory", "memory", false);
  if (ret >= 0) {
    // A missing memsize reads as 32; the writer compares against the same 32.
    ret = VmdbVmCfgReadLong(ctx, (el + "class/memory/sizeMb").c_str(), ops, "memsize", 32);
  }
  return Failed("VmdbVmCfgReadMemory failed ret = %s\n", ret);
}

// Any answer but VMDB_S_OK goes straight back: a negative one is a failure, while a positive one
// says the tree has no memory element and lets the driver carry on, since it stops only on
// negative results.
VmdbResult VmdbVmCfgWriteMemory(VmdbCtx *ctx, const VmdbVmCfgOps *ops, uint8_t *changed) {
  char path[VMDB_PATH_BUF_SIZE];
  VmdbResult ret = VmdbVmCfgFindDevice(ctx, "memory", nullptr, nullptr, path);
  if (ret != VMDB_S_OK) return ret;
  return VmdbVmCfgWriteLong(ctx, (std::string(path) + "class/memory/sizeMb").c_str(), ops,
                            "memsize", 32, changed);
}

/*
 * Network adapters.
 */

namespace {

// The choice lists end with nullptr because the loops over them have no other bound; a new entry
// goes before it.
const char *const kNicEmulations[] = {"vlance", "orknet", nullptr};
// The host interfaces the mapping knows, each as the database spells it;
// the configuration's connection type is the same word in lower case.
const char *const kNicHostifs[] = {"bridged", "hostOnly", "nat", "monitor_dev", "custom", nullptr};
const char *const kNicAddressTypes[] = {"none", "static", "generated", "zelt", nullptr};

// Reads adapter n into its element. count is shared by the four calls and numbers only the
// adapters that are present, while n stays the adapter's own slot.
VmdbResult ReadNic(VmdbCtx *ctx, const VmdbVmCfgOps *ops, int n, int32_t *count,
                   VmdbVmCfgSeenSet *seen) {
  std::string prefix = VMDB_VMCFG_KEY("Ethernet%d", n);
  // An absent adapter never reaches the seen set, so an element left from an earlier read is
  // removed at the end of the driver's run.
  if (ops->getBool(ops->context, 0, (prefix + ".present").c_str()) == 0) return VMDB_S_OK;
  std::string type;
  // Fetched before the first node is set, so that an accessor which cannot answer stops the read
  // with this adapter's element still untouched.
  VmdbResult ret = VmdbVmCfgGetTypeString(ops, "bridged", prefix + ".connectionType", &type);
  if (ret < 0) return ret;
  std::string el = VMDB_VMCFG_PATH("dev/#_nic%d/", n);
  seen->insert(el);
  // With only Ethernet0 and Ethernet2 present, the element ix values are 50001 and 50002, the
  // names "NIC 1" and "NIC 3", and the class ix values below 0 and 2. The writer looks adapters up
  // by the class ix, so that one must stay the slot number.
  ret = VmdbVmCfgReadDeviceHead(ctx, ops, el, 50000 + ++*count, VMDB_VMCFG_KEY("NIC %d", n + 1),
                                prefix, "nic", true);
  if (ret < 0) return ret;
  std::string cp = el + "class/nic/";
  ret = VmdbVmCfgSetVmdbLong(ctx, (cp + "ix").c_str(), n);
  if (ret < 0) return ret;

  VmdbVmCfgText dev = VmdbVmCfgGetString(ops, "vlance", prefix + ".virtualDev");
  VmdbVmCfgText devName = VmdbVmCfgGetString(ops, nullptr, prefix + ".devName");
  VmdbVmCfgText networkName = VmdbVmCfgGetString(ops, nullptr, prefix + ".networkName");
  int32_t features = ops->getLong(ops->context, 0, (prefix + ".features").c_str());
  ret = VmdbVmCfgSetVmdbChoice(ctx, (cp + "emulation").c_str(), dev.c_str(), kNicEmulations);
  if (ret >= 0) ret = VmdbVmCfgSetVmdbString(ctx, (cp + "devName").c_str(), devName.c_str());
  // Only a networkName key that exists sets its node. For features a missing key and 0 look the
  // same, and neither sets a node.
  if (ret >= 0 && networkName.has) {
    ret = VmdbVmCfgSetVmdbString(ctx, (cp + "networkName").c_str(), networkName.c_str());
  }
  if (ret >= 0 && features != 0) ret = VmdbVmCfgSetVmdbLong(ctx, (cp + "features").c_str(), features);
  if (ret < 0) return ret;

  // Turns the configured word into the database's spelling, "hostonly" into "hostOnly". A null
  // answer means the word is not in the list; the hostif nodes are then left alone and the rest of
  // the adapter is still read.
  const char *hostif =
      VmdbVmCfgChoiceOf(type.c_str(), kNicHostifs, (prefix + ".connectionType").c_str());
  if (hostif != nullptr) {
    ret = VmdbVmCfgSetVmdbString(ctx, (cp + "hostif").c_str(), hostif);
    // Only a custom connection names its network, so .vnet is read for no other type.
    if (ret >= 0 && strcmp(hostif, "custom") == 0) {
      ret = VmdbVmCfgReadString(ctx, (cp + "hostif/custom/tarnu").c_str(), ops,
                                (prefix + ".vnet").c_str(), nullptr);
    }
    if (ret < 0) return ret;
  }

  VmdbVmCfgText addressType = VmdbVmCfgGetString(ops, nullptr, prefix + ".addressType");
  // A missing key becomes "", which matches no type below and so ends as "none".
  const char *at = addressType.has ? addressType.text.c_str() : "";
  VmdbVmCfgText address;
  const char *canonical = "none";
  if (strcasecmp(at, "static") == 0) {
    address = VmdbVmCfgGetString(ops, nullptr, prefix + ".address");
    // The tree gets the list's spelling whatever the case in the configuration. Static addresses
    // live under .address, while "generated" and "zelt" share .generatedAddress, so the type has
    // to be known before the address is fetched.
    canonical = "static";
  } else if (strcasecmp(at, "generated") == 0 || strcasecmp(at, "zelt") == 0) {
    address = VmdbVmCfgGetString(ops, nullptr, prefix + ".generatedAddress");
    canonical = VmdbVmCfgChoiceOf(at, kNicAddressTypes, (prefix + ".addressType").c_str());
  } else {
    // Marks the empty text as a value, so that c_str() gives "" and not null and the address node
    // is set to the empty text.
    address.has = true;
  }
  ret = VmdbVmCfgSetVmdbString(ctx, (cp + "addressType").c_str(), canonical);
  if (ret >= 0) ret = VmdbVmCfgSetVmdbString(ctx, (cp + "address").c_str(), address.c_str());
  return ret;
}

// The reverse of ReadNic for slot n. Each setting is taken from the tree and checked against the
// known words before its key is touched; a node with an unknown word leaves its key as it was.
VmdbResult WriteNic(VmdbCtx *ctx, const VmdbVmCfgOps *ops, int32_t n, uint8_t *changed) {
  std::string prefix = VMDB_VMCFG_KEY("Ethernet%d", n);
  std::string el;
  uint8_t present = 0;
  VmdbResult ret = VmdbVmCfgWriteDevicePresent(ctx, ops, "nic", nullptr, &n, prefix + ".present",
                                               0, changed, &el, &present);
  // For an absent adapter only the present key is settled; its other keys keep their values.
  if (ret < 0 || present == 0) return ret;
  ret = VmdbVmCfgWriteDeviceMedia(ctx, ops, el, prefix, true, changed);
  if (ret < 0) return ret;
  std::string cp = el + "class/nic/";

  std::string hostif;
  ret = VmdbVmCfgGetText(ctx, cp + "hostif", &hostif);
  if (ret < 0) return ret;
  // The entries differ from one another, so the body runs at most once, and not at all for an
  // empty or unknown hostif.
  for (const char *const *h = kNicHostifs; *h != nullptr; ++h) {
    if (hostif != *h) continue;
    // "hostOnly" is the one entry with a capital letter, so it alone needs a lower-case form for
    // the configuration.
    std::string lower = hostif == "hostOnly" ? "hostonly" : hostif;
    VmdbVmCfgSetCfgChoice(ops, (prefix + ".connectionType").c_str(), "bridged", lower.c_str(),
                          kNicHostifs, changed);
    if (hostif == "custom") {
      ret = VmdbVmCfgWriteString(ctx, (cp + "hostif/custom/tarnu").c_str(), ops,
                                 (prefix + ".vnet").c_str(), nullptr, changed);
      if (ret < 0) return ret;
    }
  }

  std::string emulation;
  ret = VmdbVmCfgGetText(ctx, cp + "emulation", &emulation);
  if (ret < 0) return ret;
  // The emulation must match exactly here; an empty node or another name leaves .virtualDev
  // unchanged.
  if (emulation == "vlance" || emulation == "orknet") {
    VmdbVmCfgSetCfgChoice(ops, (prefix + ".virtualDev").c_str(), "vlance", emulation.c_str(),
                          kNicEmulations, changed);
  }

  std::string devName;
  ret = VmdbVmCfgGetText(ctx, cp + "devName", &devName);
  if (ret < 0) return ret;
  // Only names that begin with one of these three prefixes reach the key: "bond0" is written,
  // while an empty or differently named node leaves .devName as it is, unlike networkName below.
  if (StartsWith(devName, "qernic") || StartsWith(devName, "tarnu") || StartsWith(devName, "bond")) {
    VmdbVmCfgSetCfgString(ops, (prefix + ".devName").c_str(), nullptr, devName.c_str(), changed);
  }

  // An empty node clears a key that holds a name and creates none.
  std::string networkName;
  ret = VmdbVmCfgGetText(ctx, cp + "networkName", &networkName);
  if (ret < 0) return ret;
  VmdbVmCfgSetCfgString(ops, (prefix + ".networkName").c_str(), nullptr, networkName.c_str(),
                        changed);

  std::string addressType;
  std::string address;
  ret = VmdbVmCfgGetText(ctx, cp + "addressType", &addressType);
  if (ret >= 0) ret = VmdbVmCfgGetText(ctx, cp + "address", &address);
  if (ret < 0) return ret;
  // Stays null for "none" and for unknown types, and then neither the type key nor an address key
  // is touched. Otherwise it picks the same key that ReadNic takes the address from for that type.
  const char *addressKey = nullptr;
  if (strcasecmp(addressType.c_str(), "static") == 0) {
    addressKey = ".address";
  } else if (strcasecmp(addressType.c_str(), "generated") == 0 ||
             strcasecmp(addressType.c_str(), "zelt") == 0) {
    addressKey = ".generatedAddress";
  }
  if (addressKey != nullptr) {
    VmdbVmCfgSetCfgChoice(ops, (prefix + ".addressType").c_str(), nullptr, addressType.c_str(),
                          kNicAddressTypes, changed);
    VmdbVmCfgSetCfgString(ops, (prefix + addressKey).c_str(), nullptr, address.c_str(), changed);
  }
  return VMDB_S_OK;
}

}  // namespace

VmdbResult VmdbVmCfgReadNic(VmdbCtx *ctx, const VmdbVmCfgOps *ops, VmdbVmCfgSeenSet *seen) {
  VmdbResult ret = VMDB_S_OK;
  int32_t count = 0;
  // Tests ret before each slot, so the first failure ends the loop and is the one that gets
  // logged. count starts at 0 on every read, which keeps the numbering the same for the same
  // configuration.
  for (int n = 0; n < 4 && ret >= 0; ++n) ret = ReadNic(ctx, ops, n, &count, seen);
  return Failed("VmdbVmCfgReadNic failed ret = %s\n", ret);
}

VmdbResult VmdbVmCfgWriteNic(VmdbCtx *ctx, const VmdbVmCfgOps *ops, uint8_t *changed) {
  // Slots without an element are visited too, because their present key may still read true and
  // has to be turned off.
  for (int32_t n = 0; n < 4; ++n) {
    VmdbResult ret = WriteNic(ctx, ops, n, changed);
    if (ret < 0) return ret;
  }
  return VMDB_S_OK;
}

/*
 * USB controller.
 */

VmdbResult VmdbVmCfgReadUsbCtlr(VmdbCtx *ctx, const VmdbVmCfgOps *ops, VmdbVmCfgSeenSet *seen) {
  // The default is true here, unlike the other present keys: a configuration that does not mention
  // usb.present has a controller. The writer passes the same default of 1, so a removed controller
  // has to be stated as false.
  if (ops->getBool(ops->context, 1, "usb.present") == 0) return VMDB_S_OK;
  std::string el = "dev/#_usbCtlr/";
  seen->insert(el);
  VmdbResult ret =
      VmdbVmCfgReadDeviceHead(ctx, ops, el, 60001, "USB Controller", "usb", "usbCtlr", false);
  if (ret >= 0) {
    ret = VmdbVmCfgReadBool(ctx, (el + "class/usbCtlr/autoconnectDevices").c_str(), ops,
                            "usb.generic.autoconnect", 1);
  }
  return Failed("VmdbVmCfgReadUsbCtlr failed ret = %s\n", ret);
}

VmdbResult VmdbVmCfgWriteUsbCtlr(VmdbCtx *ctx, const VmdbVmCfgOps *ops, uint8_t *changed) {
  std::string el;
  uint8_t present = 0;
  VmdbResult ret = VmdbVmCfgWriteDevicePresent(ctx, ops, "usbCtlr", nullptr, nullptr,
                                               "usb.present", 1, changed, &el, &present);
  if (ret < 0 || present == 0) return ret;
  return VmdbVmCfgWriteBool(ctx, (el + "class/usbCtlr/autoconnectDevices").c_str(), ops,
                            "usb.generic.autoconnect", 1, changed);
}

/*
 * Sound.
 */

VmdbResult VmdbVmCfgReadAudio(VmdbCtx *ctx, const VmdbVmCfgOps *ops, VmdbVmCfgSeenSet *seen,
                              uint32_t virtualHwVersion) {
  // Reads the sound card. virtualHwVersion matters only when sound.virtualDev is missing.
  if (ops->getBool(ops->context, 0, "sound.present") == 0) return VMDB_S_OK;
  VmdbVmCfgText dev = VmdbVmCfgGetString(ops, nullptr, "sound.virtualDev");
  // The null default above makes a missing key visible, so that the hardware version can decide:
  // version 3 gives "es1371", version 2 gives "sb16".
  if (!dev.has) {
    dev.has = true;
    dev.text = virtualHwVersion > 2 ? "es1371" : "sb16";
  }
  std::string el = "dev/#_audio/";
  seen->insert(el);
  VmdbResult ret = VmdbVmCfgReadDeviceHead(ctx, ops, el, 70001, "Audio", "sound", "audio", true);
  std::string cp = el + "class/audio/";
  if (ret >= 0) {
    // Any text other than es1371 is taken as sb16, the same rule WriteSoundDev applies to the
    // current key. Change the two together, or a write may leave a key that reads back as the
    // other card.
    if (strcasecmp(dev.text.c_str(), "es1371") == 0) {
      ret = VmdbVmCfgSetVmdbString(ctx, (cp + "emulation").c_str(), "es1371");
      if (ret >= 0) {
        // The host device has its own key for each emulation, sound.fileName here and sound.device
        // for sb16, so the emulation must be settled first.
        ret = VmdbVmCfgReadString(ctx, (cp + "emulation/es1371/hostdev").c_str(), ops,
                                  "sound.fileName", "/dev/dsp");
      }
    } else {
      ret = VmdbVmCfgSetVmdbString(ctx, (cp + "emulation").c_str(), "sb16");
      if (ret >= 0) {
        ret = VmdbVmCfgReadString(ctx, (cp + "emulation/sb16/hostdev").c_str(), ops,
                                  "sound.device", "/dev/dsp");
      }
    }
  }
  return Failed("VmdbVmCfgReadAudio failed ret = %s\n", ret);
}

namespace {

// "sound.virtualDev" for the emulation chosen, written only when the key
// reads as the other one: an absent key as the hardware version's default,
// a present one as es1371 (in any case) or else sb16. So the default is
// never added, and a key that names the other one is replaced, so that the
// next read shows the choice.
void WriteSoundDev(const VmdbVmCfgOps *ops, const char *emulation, uint32_t virtualHwVersion,
                   uint8_t *changed) {
  bool wantEs1371 = strcmp(emulation, "es1371") == 0;
  VmdbVmCfgSetCfgReading(
      ops, "sound.virtualDev", nullptr, emulation,
      [&](const char *current) {
        // True means the key already reads as wanted and stays. With no key and version 3,
        // choosing sb16 gives true against false and the key is written; choosing es1371 gives a
        // match and nothing is added.
        bool readsEs1371 = current != nullptr ? strcasecmp(current, "es1371") == 0
                                              : virtualHwVersion > 2;
        return readsEs1371 == wantEs1371;
      },
      changed);
}

}  // namespace

VmdbResult VmdbVmCfgWriteAudio(VmdbCtx *ctx, const VmdbVmCfgOps *ops, uint32_t virtualHwVersion,
                               uint8_t *changed) {
  std::string el;
  uint8_t present = 0;
  VmdbResult ret = VmdbVmCfgWriteDevicePresent(ctx, ops, "audio", nullptr, nullptr,
                                               "sound.present", 0, changed, &el, &present);
  if (ret < 0 || present == 0) return ret;
  ret = VmdbVmCfgWriteDeviceMedia(ctx, ops, el, "sound", true, changed);
  if (ret < 0) return ret;
  std::string cp = el + "class/audio/";
  std::string emulation;
  ret = VmdbVmCfgGetText(ctx, cp + "emulation", &emulation);
  if (ret < 0) return ret;
  // Only the chosen emulation's device key is written; the other card's key keeps its value. An
  // emulation that is neither of the two writes no device keys and still ends in success.
  if (emulation == "es1371") {
    WriteSoundDev(ops, "es1371", virtualHwVersion, changed);
    return VmdbVmCfgWriteString(ctx, (cp + "emulation/es1371/hostdev").c_str(), ops,
                                "sound.fileName", "/dev/dsp", changed);
  }
  if (emulation == "sb16") {
    WriteSoundDev(ops, "sb16", virtualHwVersion, changed);
    return VmdbVmCfgWriteString(ctx, (cp + "emulation/sb16/hostdev").c_str(), ops,
                                "sound.device", "/dev/dsp", changed);
  }
  return VMDB_S_OK;
}

/*
 * Serial and parallel ports.
 */

namespace {

// What sets one kind of port apart from the other, so that ReadPort and WritePort serve both.
// Objects of this type are passed by reference and told apart by address: a copy of kSerial would
// be handled as a parallel port.
struct PortKind {
  // This format and the two below each take one int: prefixFmt and elementFmt get the slot counted
  // from 0, nameFmt gets it counted from 1.
  const char *prefixFmt;
  // Serves both as the class value and as the path part below "class/", so the two cannot differ.
  const char *cls;
  const char *elementFmt;
  const char *nameFmt;
  int count;
  // The first port present gets ixBase + 1, the next ixBase + 2, whatever their slots.
  int32_t ixBase;
  const char *const *hostifs;
  // Goes to Failed as a format and needs its one %s.
  const char *failedLine;
};

const char *const kSerialHostifs[] = {"device", "file", "pipe", nullptr};
// Has no "pipe", so the pipe branches below are reached only for serial ports.
const char *const kParallelHostifs[] = {"device", "file", nullptr};
const PortKind kSerial = {"serial%d", "serial", "dev/#_serial%d/", "Serial %d", 4, 90000,
                          kSerialHostifs, "VmdbVmCfgReadSerial failed ret = %s\n"};
const PortKind kParallel = {"parallel%d", "parallel", "dev/#_parallel%d/", "Parallel %d", 3, 80000,
                            kParallelHostifs, "VmdbVmCfgReadParallel failed ret = %s\n"};

// Reads slot n of the given kind. The nodes under hostif depend on the backing, so the type is
// resolved before they are filled.
VmdbResult ReadPort(VmdbCtx *ctx, const VmdbVmCfgOps *ops, const PortKind &kind, int n,
                    int32_t *count, VmdbVmCfgSeenSet *seen) {
  std::string prefix = VMDB_VMCFG_KEY(kind.prefixFmt, n);
  if (ops->getBool(ops->context, 0, (prefix + ".present").c_str()) == 0) return VMDB_S_OK;
  std::string type;
  VmdbResult ret = VmdbVmCfgGetTypeString(ops, "device", prefix + ".fileType", &type);
  if (ret < 0) return ret;
  // One key serves every backing: the text becomes hostdev for a device and filePath for a file or
  // a pipe.
  VmdbVmCfgText file = VmdbVmCfgGetString(ops, nullptr, prefix + ".fileName");
  std::string el = VMDB_VMCFG_PATH(kind.elementFmt, n);
  seen->insert(el);
  // If serial1 is the only serial port present, its element ix is 90001, its name "Serial 2" and
  // its class ix 1.
  ret = VmdbVmCfgReadDeviceHead(ctx, ops, el, kind.ixBase + ++*count,
                                VMDB_VMCFG_KEY(kind.nameFmt, n + 1), prefix, kind.cls, true);
  std::string cp = el + "class/" + kind.cls + "/";
  if (ret >= 0) ret = VmdbVmCfgSetVmdbLong(ctx, (cp + "ix").c_str(), n);
  bool serial = &kind == &kSerial;
  if (ret >= 0 && serial) {
    ret = VmdbVmCfgReadBool(ctx, (cp + "yieldCpuOnPoll").c_str(), ops,
                            (prefix + ".yieldOnMsrRead").c_str(), 0);
  }
  if (ret < 0) return ret;
  const char *hostif = VmdbVmCfgChoiceOf(type.c_str(), kind.hostifs, (prefix + ".fileType").c_str());
  // An unknown backing is no failure: the port keeps its head and class nodes and gets no hostif
  // from this read.
  if (hostif == nullptr) return VMDB_S_OK;
  std::string hp = cp + "hostif/" + hostif + "/";
  ret = VmdbVmCfgSetVmdbString(ctx, (cp + "hostif").c_str(), hostif);
  if (ret < 0) return ret;
  if (strcmp(hostif, "device") == 0) {
    ret = VmdbVmCfgSetVmdbString(ctx, (hp + "hostdev").c_str(), file.c_str());
    // Only a parallel port on a host device has the bidirectional setting, which is true when the
    // key is missing.
    if (ret >= 0 && !serial) {
      ret = VmdbVmCfgReadBool(ctx, (hp + "bidirectional").c_str(), ops,
                              (prefix + ".bidirectional").c_str(), 1);
    }
    return ret;
  }
  ret = VmdbVmCfgSetVmdbString(ctx, (hp + "filePath").c_str(), file.c_str());
  if (ret >= 0 && strcmp(hostif, "pipe") == 0) {
    ret = VmdbVmCfgReadEnum(ctx, (hp + "endPoint").c_str(), ops,
                            (prefix + ".pipe.endPoint").c_str(), "server", VmdbVmCfgPipeEndPointMap);
    if (ret >= 0) {
      ret = VmdbVmCfgReadBool(ctx, (hp + "tryNoRxLoss").c_str(), ops,
                              (prefix + ".tryNoRxLoss").c_str(), 0);
    }
  }
  return ret;
}

// The reverse of ReadPort. WriteDevicePresent matches the class ix against n, and a port that is
// not present ends after its present key.
VmdbResult WritePort(VmdbCtx *ctx, const VmdbVmCfgOps *ops, const PortKind &kind, int32_t n,
                     uint8_t *changed) {
  std::string prefix = VMDB_VMCFG_KEY(kind.prefixFmt, n);
  std::string el;
  uint8_t present = 0;
  VmdbResult ret = VmdbVmCfgWriteDevicePresent(ctx, ops, kind.cls, nullptr, &n,
                                               prefix + ".present", 0, changed, &el, &present);
  if (ret < 0 || present == 0) return ret;
  ret = VmdbVmCfgWriteDeviceMedia(ctx, ops, el, prefix, true, changed);
  if (ret < 0) return ret;
  std::string cp = el + "class/" + kind.cls + "/";
  bool serial = &kind == &kSerial;
  if (serial) {
    ret = VmdbVmCfgWriteBool(ctx, (cp + "yieldCpuOnPoll").c_str(), ops,
                             (prefix + ".yieldOnMsrRead").c_str(), 0, changed);
    if (ret < 0) return ret;
  }
  std::string hostif;
  ret = VmdbVmCfgGetText(ctx, cp + "hostif", &hostif);
  if (ret < 0) return ret;
  bool known = false;
  for (const char *const *h = kind.hostifs; *h != nullptr; ++h) known = known || hostif == *h;
  // An empty or unknown hostif leaves the type and file keys alone. The check also has to come
  // before hp is built, so that only a word from the fixed list becomes part of a path.
  if (!known) return VMDB_S_OK;
  std::string hp = cp + "hostif/" + hostif + "/";
  std::string fileKey = prefix + ".fileName";
  VmdbVmCfgSetCfgChoice(ops, (prefix + ".fileType").c_str(), "device", hostif.c_str(),
                        kind.hostifs, changed);
  if (hostif == "device") {
    ret = VmdbVmCfgWriteString(ctx, (hp + "hostdev").c_str(), ops, fileKey.c_str(), nullptr,
                               changed);
    if (ret >= 0 && !serial) {
      ret = VmdbVmCfgWriteBool(ctx, (hp + "bidirectional").c_str(), ops,
                               (prefix + ".bidirectional").c_str(), 1, changed);
    }
    return ret;
  }
  // File and pipe both keep their path in .fileName, the key a device uses for hostdev, so
  // changing the backing replaces the old value.
  ret = VmdbVmCfgWriteString(ctx, (hp + "filePath").c_str(), ops, fileKey.c_str(), nullptr,
                             changed);
  if (ret >= 0 && hostif == "pipe") {
    ret = VmdbVmCfgWriteEnum(ctx, (hp + "endPoint").c_str(), ops,
                             (prefix + ".pipe.endPoint").c_str(), "server",
                             VmdbVmCfgPipeEndPointMap, changed);
    if (ret >= 0) {
      ret = VmdbVmCfgWriteBool(ctx, (hp + "tryNoRxLoss").c_str(), ops,
                               (prefix + ".tryNoRxLoss").c_str(), 0, changed);
    }
  }
  return ret;
}

// Numbers the ports of one kind from a fresh count and stops at the first failure, which is logged
// under that kind's own line.
VmdbResult ReadPorts(VmdbCtx *ctx, const VmdbVmCfgOps *ops, const PortKind &kind,
                     VmdbVmCfgSeenSet *seen) {
  VmdbResult ret = VMDB_S_OK;
  int32_t count = 0;
  for (int n = 0; n < kind.count && ret >= 0; ++n) ret = ReadPort(ctx, ops, kind, n, &count, seen);
  return Failed(kind.failedLine, ret);
}

// Covers all slots of the kind, so that a port whose element is gone gets its present key turned
// off. Failures are logged by the driver and not here.
VmdbResult WritePorts(VmdbCtx *ctx, const VmdbVmCfgOps *ops, const PortKind &kind,
                      uint8_t *changed) {
  for (int32_t n = 0; n < kind.count; ++n) {
    VmdbResult ret = WritePort(ctx, ops, kind, n, changed);
    if (ret < 0) return ret;
  }
  return VMDB_S_OK;
}

}  // namespace

VmdbResult VmdbVmCfgReadSerial(VmdbCtx *ctx, const VmdbVmCfgOps *ops, VmdbVmCfgSeenSet *seen) {
  return ReadPorts(ctx, ops, kSerial, seen);
}

VmdbResult VmdbVmCfgWriteSerial(VmdbCtx *ctx, const VmdbVmCfgOps *ops, uint8_t *changed) {
  return WritePorts(ctx, ops, kSerial, changed);
}

VmdbResult VmdbVmCfgReadParallel(VmdbCtx *ctx, const VmdbVmCfgOps *ops, VmdbVmCfgSeenSet *seen) {
  return ReadPorts(ctx, ops, kParallel, seen);
}

VmdbResult VmdbVmCfgWriteParallel(VmdbCtx *ctx, const VmdbVmCfgOps *ops, uint8_t *changed) {
  return WritePorts(ctx, ops, kParallel, changed);
}

/*
 * Mouse.
 */

VmdbResult VmdbVmCfgReadMouse(VmdbCtx *ctx, const VmdbVmCfgOps *ops, VmdbVmCfgSeenSet *seen) {
  // Like memory, the mouse has no present key and is always read and marked as seen.
  std::string el = "dev/#_mouse/";
  seen->insert(el);
  VmdbResult ret = VmdbVmCfgReadDeviceHead(ctx, ops, el, 110001, "Mouse", "mouse", "mouse", false);
  if (ret >= 0) {
    ret = VmdbVmCfgReadEnum(ctx, (el + "class/mouse/hostType").c_str(), ops, "mouse.hostType",
                            "autodetect", VmdbVmCfgMouseTypeMap);
  }
  if (ret >= 0) {
    ret = VmdbVmCfgReadString(ctx, (el + "class/mouse/hostdev").c_str(), ops, "mouse.fileName", "");
  }
  return Failed("VmdbVmCfgReadMouse failed ret = %s\n", ret);
}

// Without a mouse element the positive answer of the lookup is returned and both mouse keys stay
// as they are.
VmdbResult VmdbVmCfgWriteMouse(VmdbCtx *ctx, const VmdbVmCfgOps *ops, uint8_t *changed) {
  char path[VMDB_PATH_BUF_SIZE];
  VmdbResult ret = VmdbVmCfgFindDevice(ctx, "mouse", nullptr, nullptr, path);
  if (ret != VMDB_S_OK) return ret;
  std::string cp = std::string(path) + "class/mouse/";
  ret = VmdbVmCfgWriteEnum(ctx, (cp + "hostType").c_str(), ops, "mouse.hostType", "autodetect",
                           VmdbVmCfgMouseTypeMap, changed);
  if (ret < 0) return ret;
  std::string hostdev;
  ret = VmdbVmCfgGetText(ctx, cp + "hostdev", &hostdev);
  if (ret < 0) return ret;
  // A node without a value is the empty text, which clears the key.
  VmdbVmCfgSetCfgString(ops, "mouse.fileName", "", hostdev.c_str(), changed);
  return VMDB_S_OK;
}
