// HostPort: the guest-to-host call port. Three register-level transfers (the
// low-bandwidth call and the two block transfers), the typed wrappers of the
// commands the toolbox uses, and the start-up check that the program runs in
// a virtual machine that speaks protocol version 6.
// Callers: the message channel, the Tcl commands, ToolboxAppInit.
// Never: lock, log (beyond the debug log of the GUI-option wrappers), or
// call the port before GuestApp_VmCheck has passed (outside a virtual
// machine the instruction faults).
#pragma once

#include <cstddef>
#include <cstdint>

// The register block of one call. The protocol's registers are 32 bits
// wide; esi and edi are pointer-wide because the block transfers carry
// buffer addresses in them on a 64-bit guest.
struct HostPort_Regs {
  uint32_t eax;
  uint32_t ebx;
  uint32_t ecx;
  uint32_t edx;
  uintptr_t esi;
  uintptr_t edi;
  uint32_t ebp;
};

constexpr uint32_t kHostPortMagic = 0x4F524B68;
constexpr uint16_t kHostPortCallPort = 0x5658;
constexpr uint16_t kHostPortBlockPort = 0x5659;

enum HostPortCommand : uint16_t {
  kHostPortGetPointer = 4,
  kHostPortSetPointer = 5,
  kHostPortGetSelectionLength = 6,
  kHostPortGetSelectionPiece = 7,
  kHostPortSetSelectionLength = 8,
  kHostPortSetSelectionPiece = 9,
  kHostPortGetVersion = 10,
  kHostPortGetDeviceInfo = 11,
  kHostPortSetDeviceState = 12,
  kHostPortGetGuiOptions = 13,
  kHostPortSetGuiOptions = 14,
  kHostPortCopyHostFile = 21,
  kHostPortMessage = 30,
};

// GUI option bits of commands 13 and 14.
enum HostPortGuiOption : uint32_t {
  kGuiAutoGrab = 0x001,
  kGuiAutoRelease = 0x002,
  kGuiAutoScroll = 0x004,
  kGuiAutoRaise = 0x008,
  kGuiCopyPaste = 0x010,
  kGuiAutoHide = 0x020,
  kGuiFullScreen = 0x040,
  kGuiToFullScreen = 0x080,
  kGuiToWindow = 0x100,
  kGuiNoAutoRaise = 0x200,
  kGuiSyncTime = 0x400,
  kGuiDiscurOpt = 0x800,
};

// The removable-device record of command 11, as it lies in memory.
constexpr size_t kHostPortDeviceRecordSize = 40;
constexpr size_t kHostPortDeviceNameSize = 32;

// The transfers: the block is loaded into the registers, the instruction
// runs, and every register is stored back.
void HostPort_Call(HostPort_Regs *regs);
void HostPort_SendBlock(HostPort_Regs *regs);
void HostPort_ReceiveBlock(HostPort_Regs *regs);

void HostPort_GetPointerPos(int16_t *x, int16_t *y);
void HostPort_SetPointerPos(int16_t x, int16_t y);
int32_t HostPort_GetSelectionLength();
uint32_t HostPort_GetSelectionPiece();
void HostPort_SetSelectionLength(uint32_t length);
void HostPort_SetSelectionPiece(uint32_t piece);
// The buffer must hold the length rounded up to a multiple of 4.
void HostPort_GetSelection(uint32_t length, char *buffer);
bool HostPort_GetVersion(uint32_t *version, uint32_t *product);
bool HostPort_GetDeviceInfoWord(uint16_t index, uint16_t offset, uint32_t *word);
bool HostPort_GetDeviceInfo(uint16_t index, uint8_t record[kHostPortDeviceRecordSize]);
bool HostPort_SetDeviceState(uint16_t id, bool connect);
uint32_t HostPort_GetGuiOptions();
void HostPort_SetGuiOptions(uint32_t bits);
int32_t HostPort_CopyHostFileByte(uint8_t byte);

// Returns only inside a virtual machine of protocol version 6; otherwise the
// panic path ends the program (status 255).
void GuestApp_VmCheck();
