// The transfers go to the chosen backend; the wrappers fill and read the
// register block exactly as the port's command table says.
#include "toolbox/hostport.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "runtime/panic.h"
#include "toolbox/debug.h"
#include "toolbox/hostportseam.h"
#include "toolbox/signalgroup.h"

namespace {
// Never null: it starts at the real backend, and HostPort_SetBackend turns a null argument back
// into that one, so the transfers call through it unchecked. No lock guards it.
const HostPortBackend *gBackend = &kHostPortRealBackend;

// Overwrites eax, so a caller can pass nothing there. In edx just the low half is replaced:
// 0x00030000 becomes 0x00035658 for the call port, and the caller's high half survives.
void Prepare(HostPort_Regs *regs, uint16_t port) {
  regs->eax = kHostPortMagic;
  regs->edx = (regs->edx & 0xFFFF0000u) | port;
}

// Zeroing the block first means registers that a command leaves unset reach the backend as 0, not
// as stack contents.
HostPort_Regs CommandRegs(uint16_t command) {
  HostPort_Regs regs;
  memset(&regs, 0, sizeof regs);
  regs.ecx = command;
  return regs;
}
}  // namespace

const HostPortBackend *HostPort_SetBackend(const HostPortBackend *backend) {
  const HostPortBackend *previous = gBackend;
  gBackend = backend ? backend : &kHostPortRealBackend;
  return previous;
}

// The reply overwrites the request in the same block, so a block must be filled again before it is
// reused.
void HostPort_Call(HostPort_Regs *regs) {
  Prepare(regs, kHostPortCallPort);
  gBackend->call(regs);
}

// Prepare sets just eax and edx. The byte count in ecx and the source address in esi must already
// be in the block.
void HostPort_SendBlock(HostPort_Regs *regs) {
  Prepare(regs, kHostPortBlockPort);
  gBackend->sendBlock(regs);
}

void HostPort_ReceiveBlock(HostPort_Regs *regs) {
  Prepare(regs, kHostPortBlockPort);
  gBackend->receiveBlock(regs);
}

// Both coordinates come back in eax, x in the high half. The narrowing casts restore the sign:
// 0xFFFF0005 gives x = -1 and y = 5.
void HostPort_GetPointerPos(int16_t *x, int16_t *y) {
  HostPort_Regs regs = CommandRegs(kHostPortGetPointer);
  HostPort_Call(&regs);
  *x = static_cast<int16_t>(regs.eax >> 16);
  *y = static_cast<int16_t>(regs.eax & 0xFFFF);
}

void HostPort_SetPointerPos(int16_t x, int16_t y) {
  HostPort_Regs regs = CommandRegs(kHostPortSetPointer);
  // Going through uint16_t stops a negative y from sign-extending over x: x = 1, y = -1 packs to
  // 0x0001FFFF.
  regs.ebx = (static_cast<uint32_t>(static_cast<uint16_t>(x)) << 16) | static_cast<uint16_t>(y);
  HostPort_Call(&regs);
}

// The signed result makes 0xFFFFFFFF read as -1, so callers must rule out negative values before
// using it as a size.
int32_t HostPort_GetSelectionLength() {
  HostPort_Regs regs = CommandRegs(kHostPortGetSelectionLength);
  HostPort_Call(&regs);
  return static_cast<int32_t>(regs.eax);
}

uint32_t HostPort_GetSelectionPiece() {
  HostPort_Regs regs = CommandRegs(kHostPortGetSelectionPiece);
  HostPort_Call(&regs);
  return regs.eax;
}

void HostPort_SetSelectionLength(uint32_t length) {
  HostPort_Regs regs = CommandRegs(kHostPortSetSelectionLength);
  regs.ebx = length;
  HostPort_Call(&regs);
}

void HostPort_SetSelectionPiece(uint32_t piece) {
  HostPort_Regs regs = CommandRegs(kHostPortSetSelectionPiece);
  regs.ebx = piece;
  HostPort_Call(&regs);
}

void HostPort_GetSelection(uint32_t length, char *buffer) {
  // Widened to 64 bits so that a length near the 32-bit limit does not wrap to 0. A length of 5
  // gives 8: two pieces, with three bytes written past the length. No NUL is added.
  uint64_t rounded = (static_cast<uint64_t>(length) + 3) & ~3ull;
  for (uint64_t off = 0; off < rounded; off += 4) {
    // The request carries no offset, so pieces are stored in the order they arrive.
    uint32_t piece = HostPort_GetSelectionPiece();
    memcpy(buffer + off, &piece, 4);
  }
}

bool HostPort_GetVersion(uint32_t *version, uint32_t *product) {
  HostPort_Regs regs = CommandRegs(kHostPortGetVersion);
  // Preloaded with the complement of the magic, so a reply that leaves ebx untouched fails the
  // check below.
  regs.ebx = ~kHostPortMagic;
  // The high half is a marker: if it is still 0xFFFF afterwards, no product was reported and the
  // caller gets 0.
  regs.ecx = 0xFFFF0000u | kHostPortGetVersion;
  HostPort_Call(&regs);
  if (regs.eax == 0xFFFFFFFFu || regs.ebx != kHostPortMagic) {
    return false;
  }
  *version = regs.eax;
  *product = (regs.ecx >> 16) != 0xFFFF ? regs.ecx : 0;
  return true;
}

bool HostPort_GetDeviceInfoWord(uint16_t index, uint16_t offset, uint32_t *word) {
  HostPort_Regs regs = CommandRegs(kHostPortGetDeviceInfo);
  // Index 2 with offset 4 packs to 0x00020004.
  regs.ebx = (static_cast<uint32_t>(index) << 16) | offset;
  HostPort_Call(&regs);
  *word = regs.ebx;
  return regs.eax != 0;
}

// Reads the 40 bytes as ten words. A refusal part way leaves the earlier words in the record, so
// its contents count only when the result is true.
bool HostPort_GetDeviceInfo(uint16_t index, uint8_t record[kHostPortDeviceRecordSize]) {
  for (uint16_t off = 0; off < kHostPortDeviceRecordSize; off += 4) {
    uint32_t word;
    if (!HostPort_GetDeviceInfoWord(index, off, &word)) {
      return false;
    }
    memcpy(record + off, &word, 4);
  }
  return true;
}

bool HostPort_SetDeviceState(uint16_t id, bool connect) {
  HostPort_Regs regs = CommandRegs(kHostPortSetDeviceState);
  // Bit 31 carries the direction and the low half the id: connecting device 3 sends 0x80000003.
  regs.ebx = id | (connect ? 0x80000000u : 0u);
  HostPort_Call(&regs);
  return regs.eax != 0;
}

uint32_t HostPort_GetGuiOptions() {
  Debug_Printf("Retrieving tools options (old)\n");
  HostPort_Regs regs = CommandRegs(kHostPortGetGuiOptions);
  HostPort_Call(&regs);
  return regs.eax;
}

void HostPort_SetGuiOptions(uint32_t bits) {
  Debug_Printf("Setting tools options (old)\n");
  HostPort_Regs regs = CommandRegs(kHostPortSetGuiOptions);
  regs.ebx = bits;
  HostPort_Call(&regs);
}

int32_t HostPort_CopyHostFileByte(uint8_t byte) {
  HostPort_Regs regs = CommandRegs(kHostPortCopyHostFile);
  regs.ebx = byte;
  HostPort_Call(&regs);
  return static_cast<int32_t>(regs.eax);
}

// Outside a virtual machine the port instruction faults: this guard turns
// the fault into the panic line.
static void GuestAppNotInVm(int) {
  Panic_Exit("This program must be run in a Virtual Machine.\n");
}

void GuestApp_VmCheck() {
  static const int kSegv[] = {SIGSEGV};
  struct sigaction saved[1];
  // The handler must be in place before the first port instruction, which is the one that faults
  // outside a virtual machine.
  if (!Signal_SetGroupHandler(kSegv, saved, 1, GuestAppNotInVm)) {
    exit(1);
  }
  uint32_t version = 0, product = 0;
  bool ok = HostPort_GetVersion(&version, &product);
  // Restored before the answer is judged, so a later segmentation fault is not reported as a
  // missing virtual machine.
  if (!Signal_ResetGroupHandler(kSegv, saved, 1)) {
    exit(1);
  }
  if (!ok || version != 6) {
    Panic_Exit("The version of this program is incompatible with your %s.\n"
               "For information on updating your Pellor Tools please see\n"
               "%s.\n\n",
               "Pellor software", "https://www.pellor.example/tools/update");
  }
  Debug_Printf("VirtualWorld check succeeded\n");
}
