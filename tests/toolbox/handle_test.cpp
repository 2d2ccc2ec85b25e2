// Handles, the command table and the host-text boundary.
#include <gtest/gtest.h>

#include <tcl.h>

#include <string>

#include "toolbox/handle.h"
#include "toolbox/tbcommands.h"
#include "toolbox/tcltext.h"

namespace {

TEST(Handle, FormatLookupAndStaleIds) {
  int a = 0, b = 0;
  uint32_t ida = Handle_Register("T_One", &a);
  uint32_t idb = Handle_Register("T_One", &b);
  EXPECT_NE(0u, ida);
  EXPECT_NE(ida, idb);
  // Registering the same pointer under the same type again returns the id it already has.
  EXPECT_EQ(ida, Handle_Register("T_One", &a));
  std::string ha = Handle_Format("T_One", &a);
  char want[64];
  // The form is the type name, _p_0x and eight uppercase hex digits.
  snprintf(want, sizeof want, "T_One_p_0x%08X", ida);
  EXPECT_EQ(want, ha);
  EXPECT_EQ(&a, Handle_Lookup("T_One", ha.c_str()));
  // Another type never finds it; nor do malformed or zero handles.
  EXPECT_EQ(nullptr, Handle_Lookup("T_Two", ha.c_str()));
  // In order: empty, name alone, no digits, id zero, a digit that isn't hex, nine digits, no 0x,
  // and another type's prefix.
  for (const char *bad : {"", "T_One", "T_One_p_0x", "T_One_p_0x00000000", "T_One_p_0x1G",
                          "T_One_p_0x000000001", "T_One_p_1", "X_One_p_0x00000001"}) {
    EXPECT_EQ(nullptr, Handle_Lookup("T_One", bad)) << bad;
  }
  EXPECT_EQ("T_One_p_0x00000000", Handle_Format("T_One", nullptr));
  Handle_Unregister("T_One", &a);
  EXPECT_EQ(nullptr, Handle_Lookup("T_One", ha.c_str()));
  EXPECT_EQ("T_One_p_0x00000000", Handle_Format("T_One", &a));
  // A new registration never reuses the stale id.
  EXPECT_NE(ida, Handle_Register("T_One", &a));
}

TEST(ToolboxCommands, ThirtyFiveInTableOrder) {
  // An assertion, because the fixed indexes below reach 34 and a shorter table would be read past
  // its end.
  ASSERT_EQ(35, kToolboxCommandCount);
  EXPECT_STREQ("getCursorPos", kToolboxCommands[0].name);
  EXPECT_STREQ("Message_Open", kToolboxCommands[20].name);
  EXPECT_STREQ("Wiper_Cancel", kToolboxCommands[30].name);
  EXPECT_STREQ("GetTrademarkString", kToolboxCommands[33].name);
  EXPECT_STREQ("ClaimDisplay", kToolboxCommands[34].name);
  Tcl_Interp *interp = Tcl_CreateInterp();
  ToolboxCommands_Register(interp);
  for (int i = 0; i < kToolboxCommandCount; ++i) {
    Tcl_CmdInfo info;
    EXPECT_TRUE(Tcl_GetCommandInfo(interp, kToolboxCommands[i].name, &info))
        << kToolboxCommands[i].name;
  }
  Tcl_DeleteInterp(interp);
}

TEST(TclText, EveryByteRoundTrips) {
  std::string all;
  // Starts at 1 because TclText_ToHost takes a C string, which a zero byte would end.
  for (int c = 1; c < 256; ++c) all.push_back(static_cast<char>(c));
  std::string utf8 = TclText_FromHost(all.data(), all.size());
  EXPECT_EQ(all, TclText_ToHost(utf8.c_str()));
  // Five bytes go in, but conversion stops at the zero byte.
  EXPECT_EQ("ab", TclText_FromHost("ab\0cd", 5));
  // A character no byte can hold, and a stray continuation byte.
  EXPECT_EQ("?", TclText_ToHost("\xE2\x82\xAC"));
  EXPECT_EQ("\x80", TclText_ToHost("\x80"));
  // C0 80 is how Tcl stores a zero character, and it ends the text too. The literal is split
  // because c and d would otherwise be read as digits of the hex escape.
  EXPECT_EQ("ab", TclText_ToHost("ab\xC0\x80" "cd"));
}

}  // namespace
