// hostsim's control protocol, applied to a simulation.
#include <gtest/gtest.h>

#include <string>

#include "control.h"
#include "hypervisor.h"

namespace {

TEST(HostSimControl, Table) {
  hostsim::Hypervisor hv;
  bool quit = false;
  struct Row {
    const char *line;
    const char *answer;
  } rows[] = {
      {"version 5", "OK"},
      {"pointer 10 -2 0", "OK"},
      {"clipboard 6869", "OK"},
      {"clipboard zz", "ERR unknown or malformed command"},
      {"device cdrom0 3 1", "OK"},
      {"devices", "OK cdrom0:3:1"},
      {"lastgui", "OK none"},
      {"gui 0x401", "OK"},
      {"rpcireply 6162 3120", "OK"},
      {"tclo 7265736574", "OK"},
      {"rpci", "OK"},
      {"guestclip", "OK -"},
      {"limit 2", "OK"},
      {"calls", "OK 0"},
      {"nonsense", "ERR unknown or malformed command"},
      {"", "ERR empty"},
  };
  for (const Row &r : rows) EXPECT_EQ(r.answer, hostsim::Control_Apply(hv, r.line, &quit)) << r.line;
  EXPECT_EQ(5u, hv.version);
  EXPECT_FALSE(hv.grabbed);
  EXPECT_EQ("hi", hv.hostClipboard);
  EXPECT_EQ(0x401u, hv.guiOptions);
  EXPECT_EQ("reset", hv.tcloCommands.front());
  EXPECT_EQ(2u, hv.channelLimit);
  EXPECT_FALSE(quit);
  EXPECT_EQ("OK", hostsim::Control_Apply(hv, "quit", &quit));
  EXPECT_TRUE(quit);
}

TEST(HostSimControl, HexRoundTrip) {
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  std::string back;
  ASSERT_TRUE(hostsim::FromHex(hostsim::ToHex(all), &back));
  EXPECT_EQ(all, back);
  EXPECT_FALSE(hostsim::FromHex("abc", &back));
}

}  // namespace
