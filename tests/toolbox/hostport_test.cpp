// The call port's register traffic: one table of wrapper calls, each with
// the host's state, the wrapper's result and the exact registers the host
// saw. The table runs against the in-process simulation and again through
// the trap-and-emulate harness on the real port instructions.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/simport.h"
#include "toolbox/debug.h"
#include "toolbox/guestchannel.h"
#include "toolbox/hostport.h"

namespace {

struct Seen {
  uint32_t ecx;
  uint32_t ebx;
};

// setup shapes the host, run makes the wrapper calls and turns their results into text, and calls
// lists the registers expected, in order. An unexpected extra call is a mismatch too.
struct PortCase {
  const char *name;
  std::function<void(hostsim::Hypervisor &)> setup;
  std::function<std::string()> run;
  std::string result;
  std::vector<Seen> calls;  // ecx and ebx as the host saw them
};

std::string Hex(uint32_t v) {
  char b[16];
  snprintf(b, sizeof b, "%08X", v);
  return b;
}

std::vector<PortCase> Cases() {
  auto version = [] {
    // The 99s show whether the outputs were touched: a failed call must leave both, giving "fail
    // 99 99".
    uint32_t v = 99, p = 99;
    bool ok = HostPort_GetVersion(&v, &p);
    return std::string(ok ? "ok " : "fail ") + std::to_string(v) + " " + std::to_string(p);
  };
  // The version call sends the complement of the magic number in ebx, so finding the magic there
  // afterwards proves that the host answered. Two values often share one register: pointer (-1,5)
  // is 0xFFFF0005, x in the upper half and y in the lower, and device 3 at offset 36 is
  // 0x00030024. A missing device ends the record read after one call.
  return {
      {"version 6", [](hostsim::Hypervisor &h) { h.version = 6; h.product = 2; }, version,
       "ok 6 2", {{0xFFFF000A, ~0x4F524B68u}}},
      {"version 6, wrong ebx", [](hostsim::Hypervisor &h) { h.magicEcho = false; }, version,
       "fail 99 99", {{0xFFFF000A, ~0x4F524B68u}}},
      {"version 5", [](hostsim::Hypervisor &h) { h.version = 5; }, version, "ok 5 2",
       {{0xFFFF000A, ~0x4F524B68u}}},
      {"version 7, product in ecx", [](hostsim::Hypervisor &h) { h.version = 7; h.product = 0xFFFF0001; },
       version, "ok 7 0", {{0xFFFF000A, ~0x4F524B68u}}},
      {"no version answer", [](hostsim::Hypervisor &h) { h.versionAnswers = false; }, version,
       "fail 99 99", {{0xFFFF000A, ~0x4F524B68u}}},
      {"set pointer (-1,5)", [](hostsim::Hypervisor &) {},
       [] { HostPort_SetPointerPos(-1, 5); return std::string(); }, "", {{5, 0xFFFF0005}}},
      {"get pointer grabbed",
       [](hostsim::Hypervisor &h) { h.pointerX = 300; h.pointerY = -2; h.grabbed = true; },
       [] { int16_t x, y; HostPort_GetPointerPos(&x, &y); return std::to_string(x) + " " + std::to_string(y); },
       "300 -2", {{4, 0}}},
      {"get pointer not grabbed",
       [](hostsim::Hypervisor &h) { h.pointerX = 300; h.pointerY = 7; h.grabbed = false; },
       [] { int16_t x, y; HostPort_GetPointerPos(&x, &y); return std::to_string(x) + " " + std::to_string(y); },
       "-100 7", {{4, 0}}},
      {"clipboard of 5 bytes in two pieces", [](hostsim::Hypervisor &h) { h.hostClipboard = "hello"; },
       [] {
         char buf[12];
         // Five bytes arrive as two four-byte pieces, so eight bytes are written: "hello" and
         // three zeros. The ninth is still the filler, which shows that nothing goes further. A
         // caller's buffer has to be rounded up to a multiple of four.
         memset(buf, '#', sizeof buf);
         int32_t len = HostPort_GetSelectionLength();
         HostPort_GetSelection(static_cast<uint32_t>(len), buf);
         return std::to_string(len) + " " + std::string(buf, 9);
       },
       std::string("5 hello\0\0\0#", 11), {{6, 0}, {7, 0}, {7, 0}}},
      {"device 3 offset 36",
       [](hostsim::Hypervisor &h) {
         // Device 3 alone is connected, so reading 1 at offset 36 shows that the index reached the
         // right record.
         for (int i = 0; i < 4; ++i) h.devices.push_back({"dev" + std::to_string(i), 10 + i, i == 3});
       },
       [] { uint32_t w = 0; bool ok = HostPort_GetDeviceInfoWord(3, 36, &w); return std::to_string(ok) + " " + Hex(w); },
       "1 00000001", {{11, 0x00030024}}},
      {"device record", [](hostsim::Hypervisor &h) { h.devices.push_back({"cdrom0", 1, false}); },
       [] {
         // The record is 40 bytes, read in ten words: 32 for the name, the id at 32 and the
         // connected flag at 36.
         uint8_t rec[40];
         bool ok = HostPort_GetDeviceInfo(0, rec);
         int32_t id;
         memcpy(&id, rec + 32, 4);
         return std::to_string(ok) + " " + reinterpret_cast<char *>(rec) + " " + std::to_string(id);
       },
       "1 cdrom0 1",
       {{11, 0}, {11, 4}, {11, 8}, {11, 12}, {11, 16}, {11, 20}, {11, 24}, {11, 28}, {11, 32}, {11, 36}}},
      {"no device 1", [](hostsim::Hypervisor &) {},
       [] { uint8_t rec[40]; return std::to_string(HostPort_GetDeviceInfo(1, rec)); }, "0", {{11, 0x00010000}}},
      {"connect device 7", [](hostsim::Hypervisor &h) { h.devices.push_back({"d", 7, false}); },
       [] { return std::to_string(HostPort_SetDeviceState(7, true)); }, "1", {{12, 0x80000007}}},
      {"disconnect device 7", [](hostsim::Hypervisor &h) { h.devices.push_back({"d", 7, true}); },
       [] { return std::to_string(HostPort_SetDeviceState(7, false)); }, "1", {{12, 7}}},
      {"GUI options", [](hostsim::Hypervisor &h) { h.guiOptions = 0x401; },
       [] { uint32_t g = HostPort_GetGuiOptions(); HostPort_SetGuiOptions(0x18); return Hex(g); },
       "00000401", {{13, 0}, {14, 0x18}}},
      {"set clipboard", [](hostsim::Hypervisor &) {},
       [] { HostPort_SetSelectionLength(5); HostPort_SetSelectionPiece(0x6C6C6568); HostPort_SetSelectionPiece(0x6F); return std::string(); },
       "", {{8, 5}, {9, 0x6C6C6568}, {9, 0x6F}}},
      {"host file byte", [](hostsim::Hypervisor &h) { h.hostFiles["f"] = "Z"; },
       [] {
         std::string r;
         // 0xFF comes first, then the name and its closing zero, all answered with 0. Further
         // zeros fetch the contents: 90 is the letter Z, and a negative value follows once the
         // single byte has been read.
         for (int b : {0xFF, int('f'), 0, 0, 0}) r += std::to_string(HostPort_CopyHostFileByte(static_cast<uint8_t>(b))) + " ";
         return r;
       },
       "0 0 0 90 -29 ", {{21, 0xFF}, {21, 'f'}, {21, 0}, {21, 0}, {21, 0}}},
  };
}

// Runs every case; returns a description of each mismatch.
std::vector<std::string> RunTable(hostsim::Hypervisor &hv) {
  // Mismatches are collected as text and not reported through the test framework, because the
  // table also runs in a child process whose failures the parent would not see.
  std::vector<std::string> failures;
  for (const PortCase &c : Cases()) {
    // Assigns into the same object, since the port already refers to it; this also empties the
    // recorded calls.
    hv = hostsim::Hypervisor();
    c.setup(hv);
    std::string got = c.run();
    if (got != c.result) failures.push_back(std::string(c.name) + ": result '" + got + "'");
    if (hv.calls.size() != c.calls.size()) {
      failures.push_back(std::string(c.name) + ": " + std::to_string(hv.calls.size()) + " calls");
      // With a different number of calls, the comparison below could index past the end of
      // hv.calls.
      continue;
    }
    for (size_t i = 0; i < c.calls.size(); ++i) {
      const hostsim::Regs &in = hv.calls[i].in;
      // Each call has to carry the same magic in eax and the same port number in the lower half of
      // edx; the upper half is not compared.
      if (in.eax != 0x4F524B68 || (in.edx & 0xFFFF) != 0x5658 || in.ecx != c.calls[i].ecx ||
          in.ebx != c.calls[i].ebx) {
        failures.push_back(std::string(c.name) + ": call " + std::to_string(i) + " eax " + Hex(in.eax) +
                           " ebx " + Hex(in.ebx) + " ecx " + Hex(in.ecx) + " edx " + Hex(in.edx));
      }
    }
  }
  return failures;
}

TEST(HostPort, RegisterTrafficInProcess) {
  // While this object exists, the wrappers reach its simulated host and not the port instruction.
  SimPort port;
  for (const std::string &f : RunTable(port.hv)) ADD_FAILURE() << f;
}

TEST(HostPort, RegisterTrafficThroughTheRealInstructions) {
  // Installing the trap harness changes the whole process, so it happens in the child that
  // EXPECT_EXIT starts. The child reports through standard error and its exit status. The table
  // makes 35 calls, so a count above 30 shows that the instructions really trapped and the
  // simulation was not called directly.
  EXPECT_EXIT(
      {
        static hostsim::Hypervisor hv;
        TrapPort_Install(&hv);
        std::vector<std::string> failures = RunTable(hv);
        for (const std::string &f : failures) fprintf(stderr, "%s\n", f.c_str());
        fprintf(stderr, "trapped %lu\n", TrapPort_Count());
        exit(failures.empty() && TrapPort_Count() > 30 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "trapped");
}

// The real instructions leave every register outside the block alone and
// bring back all seven, the block addresses at full width.
TEST(HostPort, RealInstructionsCarryFullWidthAddresses) {
  // The block call uses its own port number, 0x5659. Sending 7 bytes has to move esi on by 7 and
  // count ecx down to 0, as a repeated string instruction does, while ebp goes in and comes back
  // unchanged. The buffer's address is compared as a uintptr_t, so losing its upper half on a
  // 64-bit build would fail the test.
  EXPECT_EXIT(
      {
        static hostsim::Hypervisor hv;
        TrapPort_Install(&hv);
        HostPort_Regs r;
        memset(&r, 0, sizeof r);
        static char buf[8] = "abcdefg";
        r.ebx = 0x10000;
        r.ecx = 7;
        r.esi = reinterpret_cast<uintptr_t>(buf);
        r.edi = 0x12345678;
        r.ebp = 0xCAFEF00D;
        HostPort_SendBlock(&r);
        const hostsim::CallRecord &c = hv.calls.at(0);
        bool ok = c.op == hostsim::Op::SendBlock && c.in.esi == reinterpret_cast<uintptr_t>(buf) &&
                  c.in.ebp == 0xCAFEF00D && (c.in.edx & 0xFFFF) == 0x5659 && c.payload == "abcdefg" &&
                  r.esi == reinterpret_cast<uintptr_t>(buf) + 7 && r.ecx == 0 && r.ebp == 0xCAFEF00D;
        fprintf(stderr, "done\n");
        exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "done");
}

// A channel round trip on the real instructions: piecewise, then in blocks
// (rep outsb and rep insb straight into the channel's buffer).
TEST(HostPort, ChannelRoundTripThroughTheRealInstructions) {
  // The first pass runs without block support and the second with it, so both transfer paths carry
  // the same sizes.
  EXPECT_EXIT(
      {
        static hostsim::Hypervisor hv;
        TrapPort_Install(&hv);
        bool ok = true;
        for (bool block : {false, true}) {
          hv.blockSupport = block;
          // The filler letter differs between passes, so a reply left over from the first can't
          // satisfy the second. Neither the 1002-byte reply nor the 777-byte request is a multiple
          // of four.
          hv.rpciDefaultReply = "1 " + std::string(1000, block ? 'b' : 'p');
          Message_Channel *ch = GuestChannel_Open(kGuestChannelRpci);
          std::string req(777, 'q');
          const char *reply = nullptr;
          size_t size = 0;
          // The order matters: reply points into the channel's buffer, so it is compared before
          // GuestChannel_Close. The first step that fails skips the rest.
          ok = ok && ch && GuestChannel_Send(ch, req.data(), req.size()) &&
               GuestChannel_Receive(ch, &reply, &size) &&
               std::string(reply, size) == hv.rpciDefaultReply && GuestChannel_Close(ch) &&
               hv.rpciRequests.back() == req;
        }
        fprintf(stderr, "done %lu\n", TrapPort_Count());
        exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "done");
}

TEST(HostPort, GuiOptionWrappersWriteTheDebugLog) {
  SimPort port;
  Debug_SetEnabled(true);
  testing::internal::CaptureStderr();
  HostPort_GetGuiOptions();
  HostPort_SetGuiOptions(1);
  GuestApp_VmCheck();
  std::string err = testing::internal::GetCapturedStderr();
  // The switch applies to the whole process, so it is turned off before later tests capture their
  // own output.
  Debug_SetEnabled(false);
  EXPECT_EQ("Retrieving tools options (old)\nSetting tools options (old)\nVirtualWorld check succeeded\n", err);
}

TEST(HostPort, VmCheckPassesOnVersion6AndPutsTheGuardBack) {
  SimPort port;
  // GuestApp_VmCheck handles SIGSEGV itself while it probes the port, and has to put back the
  // handler that was there, or later faults in the program would be taken for a missing virtual
  // machine.
  struct sigaction before, after;
  sigaction(SIGSEGV, nullptr, &before);
  GuestApp_VmCheck();
  sigaction(SIGSEGV, nullptr, &after);
  EXPECT_EQ(before.sa_handler, after.sa_handler);
  // The version query is the single host call of a passing check.
  ASSERT_EQ(1u, port.hv.calls.size());
}

TEST(HostPort, VmCheckRefusesOtherVersions) {
  // EXPECT_EXIT takes this as a regular expression to be found anywhere in standard error, so
  // other text around it does no harm.
  const char *kText =
      "PANIC: The version of this program is incompatible with your Pellor software.\n"
      "For information on updating your Pellor Tools please see\n";
  struct Row {
    std::function<void(hostsim::Hypervisor &)> setup;
  };
  std::vector<std::function<void(hostsim::Hypervisor &)>> rows = {
      [](hostsim::Hypervisor &h) { h.version = 5; },
      [](hostsim::Hypervisor &h) { h.version = 7; },
      [](hostsim::Hypervisor &h) { h.magicEcho = false; },
      [](hostsim::Hypervisor &h) { h.versionAnswers = false; },
  };
  for (auto &setup : rows) {
    // A new host for each row, set up in the parent; the child that runs the check inherits it. A
    // failed check does not return but ends the process with status 255.
    SimPort port;
    setup(port.hv);
    EXPECT_EXIT(GuestApp_VmCheck(), ::testing::ExitedWithCode(255), kText);
  }
}

// With the real instruction and no emulator the port faults, as outside a
// virtual machine.
TEST(HostPort, VmCheckOutsideAVirtualMachine) {
  // There is no SimPort here, so the real instruction runs and its fault is turned into the
  // message. The anchors require that nothing else is printed.
  EXPECT_EXIT(GuestApp_VmCheck(), ::testing::ExitedWithCode(255),
              "^PANIC: This program must be run in a Virtual Machine.\n$");
}

}  // namespace
