// The client of the monitor kernel module's device "/dev/drovo": opening it
// twice and checking its version, creating and attaching virtual machines,
// page locking and look-ups, monitor memory mappings and the module's other
// requests, each a thin wrapper of one request. The device is reached only
// through the device seam (drovodev.h); where it is missing, as on every
// machine without the kernel module, the client posts or logs its "not
// available" failures and never goes on as if it were open. Called by the
// Init module table, the core-dump child and the monitor-action queues.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t DROVO_VERSION = 0x550000;  // 85.0
constexpr int DROVO_MAX_VMS = 64;
constexpr int DROVO_PAGE_FAILED = -10;

bool Drovo_Start();
void Drovo_Stop();
bool Drovo_OpenPair();
void Drovo_ClosePair();
void Drovo_ReopenPair();
const char *Drovo_DevicePath();
int Drovo_Fd();
int Drovo_SecondFd();
int Drovo_NewVM(uintptr_t argument);
int Drovo_AttachVM(int id);
int Drovo_CurrentVM();
int Drovo_VerifyVMCount();

int Drovo_LookUpMPN(uint32_t pageNumber);
// Fatal check on a negative result.
int Drovo_LookUpMPNChecked(uint32_t pageNumber);
int Drovo_LockPage(void *address);
int Drovo_LockPageNew(void *address);
int Drovo_UnlockPage(void *address);
int Drovo_UnlockPageByMPN(uint32_t mpn, void *address);
void *Drovo_AllocLowPages(int *mpns, uint32_t count);
int Drovo_FreeLowPages(void *address, size_t length);
void *Drovo_MapVMMemory(uint32_t pages);
void Drovo_UnmapVMMemory(void *address, uint32_t pages);
bool Drovo_AllowCoreDump();
int Drovo_GetkHzEstimate();
// The monitor notification request (2039).
int Drovo_NotifyMonitor();

// The requests without a name of their own, one wrapper per argument shape.
// A request given to a wrapper whose shape it does not have is a fatal check.
int Drovo_Request(unsigned request);                          // 2004 2007 2019 2021 2039 2044 2045 2048-2050
int Drovo_NumVMs();                                           // 2005
int Drovo_RequestWord(unsigned request, uint32_t word);       // 2006 2008 2015-2018 2022 2023 2040 2042 2046 2047
int Drovo_RequestByte(unsigned request, uint8_t value);       // 2041 2043
uint8_t Drovo_RequestLowByte(unsigned request);               // 2020 2037
bool Drovo_RequestOk(uint32_t word);                          // 2053
int Drovo_RequestOut(int *result);                            // 2014
uint32_t Drovo_RequestAnswer(uint32_t value);                 // 2012
uint64_t Drovo_Request64();                                   // 2013
uint8_t Drovo_RequestAnswerByte();                            // 2035
int Drovo_RequestPair(unsigned request, uint32_t first, uint32_t second);  // 2029 2030-2032
// 2025 2026 (with the error text on failure) and 2054.
bool Drovo_RequestPairOk(unsigned request, uint32_t first, uint32_t second, const char **errText);
int Drovo_RequestTriple(unsigned request, uint32_t first, uint32_t second, uint32_t third);  // 2033 2034
bool Drovo_RequestAnswerOk(uint32_t value, uint32_t *answer);  // 2055

// The result of a page request: bit 0x4000000 marks a negative number.
int DrovoPageResult(int result);
// Test hook: forget the cached speed estimate, so that the next ask requests it.
void DrovoResetkHzEstimateForTest();
