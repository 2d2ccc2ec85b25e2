// The port instructions. All seven registers are loaded from the block and
// stored back; rbp is saved by hand because the block transfers need ebp and
// the compiler keeps its frame there. The asm pushes, so it first steps over
// the red zone below the stack pointer that the compiler may be using.
#include <cstddef>

#include "toolbox/hostportseam.h"

static_assert(offsetof(HostPort_Regs, eax) == 0);
static_assert(offsetof(HostPort_Regs, ebx) == 4);
static_assert(offsetof(HostPort_Regs, ecx) == 8);
static_assert(offsetof(HostPort_Regs, edx) == 12);
static_assert(offsetof(HostPort_Regs, esi) == 16);
static_assert(offsetof(HostPort_Regs, edi) == 24);
static_assert(offsetof(HostPort_Regs, ebp) == 32);

#define HOSTPORT_ASM(insn)                                                      \
  register HostPort_Regs *block asm("r8") = regs;                               \
  asm volatile(                                                                 \
      "sub $128, %%rsp\n\t"                                                     \
      "push %%rbp\n\t"                                                          \
      "push %%r8\n\t"                                                           \
      "mov 4(%%r8), %%ebx\n\t"                                                  \
      "mov 8(%%r8), %%ecx\n\t"                                                  \
      "mov 12(%%r8), %%edx\n\t"                                                 \
      "mov 16(%%r8), %%rsi\n\t"                                                 \
      "mov 24(%%r8), %%rdi\n\t"                                                 \
      "mov 32(%%r8), %%ebp\n\t"                                                 \
      "mov 0(%%r8), %%eax\n\t"                                                  \
      insn "\n\t"                                                               \
      "mov (%%rsp), %%r8\n\t"                                                   \
      "mov %%eax, 0(%%r8)\n\t"                                                  \
      "mov %%ebx, 4(%%r8)\n\t"                                                  \
      "mov %%ecx, 8(%%r8)\n\t"                                                  \
      "mov %%edx, 12(%%r8)\n\t"                                                 \
      "mov %%rsi, 16(%%r8)\n\t"                                                 \
      "mov %%rdi, 24(%%r8)\n\t"                                                 \
      "mov %%ebp, 32(%%r8)\n\t"                                                 \
      "pop %%r8\n\t"                                                            \
      "pop %%rbp\n\t"                                                           \
      "add $128, %%rsp"                                                         \
      :                                                                         \
      : "r"(block)                                                              \
      : "rax", "rbx", "rcx", "rdx", "rsi", "rdi", "memory", "cc")

// The low-bandwidth call: one 32-bit input from the port in dx.
static void HostPortX86Call(HostPort_Regs *regs) { HOSTPORT_ASM("inl %%dx, %%eax"); }

// ecx bytes from the address in rsi to the port in dx.
static void HostPortX86SendBlock(HostPort_Regs *regs) { HOSTPORT_ASM("cld\n\trep outsb"); }

// ecx bytes from the port in dx to the address in rdi.
static void HostPortX86ReceiveBlock(HostPort_Regs *regs) { HOSTPORT_ASM("cld\n\trep insb"); }

const HostPortBackend kHostPortRealBackend = {HostPortX86Call, HostPortX86SendBlock,
                                              HostPortX86ReceiveBlock};
