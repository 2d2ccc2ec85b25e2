// Message dictionaries: the input is a whole .pmsg file, whose translations
// are then used for a table of message texts with the program's own
// arguments. A translation that would read the arguments differently must
// be refused, never passed to the formatter.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/msg.h"

namespace {

int gIn = -1;
std::string gPath;

void Quiet(int, const char *, const char *) {}
int QuietQuestion(const char *const *, const char *, const char *) { return 0; }
int QuietProgress(const char *, int, bool) { return 0; }
int QuietHint(const char *, int, bool *showAgain) {
  *showAgain = true;
  return 0;
}
char *QuietChooseFile(const char *, const char *) { return nullptr; }

const MsgCallbacks kQuiet = {Quiet,     QuietChooseFile, QuietQuestion, QuietProgress,
                             QuietHint, Quiet,           QuietQuestion, QuietHint};

void Setup() {
  if (gIn >= 0) return;
  gIn = memfd_create("msgdict-fuzz", MFD_CLOEXEC);
  if (gIn < 0) abort();
  gPath = "/proc/self/fd/" + std::to_string(gIn);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Setup();
  if (ftruncate(gIn, 0) != 0 || pwrite(gIn, data, size, 0) != static_cast<ssize_t>(size)) abort();
  Msg_SetCallbacks(&kQuiet);
  Msg_SetInteractive(false);
  if (Msg_LoadDictionaryFile("fz", gPath.c_str())) {
    int n = 0;
    const char *s = "text";
    // One row per argument list the formats of this system use.
    char *t[] = {
        Msg_AllocFormat("@&!*@*@(msg.fuzz.none)plain\n"),
        Msg_AllocFormat("@&!*@*@(msg.fuzz.s)%s\n", s),
        Msg_AllocFormat("@&!*@*@(msg.fuzz.ds)%d %s\n", 7, s),
        Msg_AllocFormat("@&!*@*@(msg.fuzz.sd)%s %d\n", s, -7),
        Msg_AllocFormat("@&!*@*@(msg.fuzz.ssd)%s%s%d\n", s, s, 1),
        Msg_AllocFormat("@&!*@*@(msg.fuzz.luc)%ld %u %c\n", 123456789L, 7u, 'c'),
        Msg_AllocFormat("@&!*@*@(msg.fuzz.fps)%f %p %s\n", 2.5, static_cast<void *>(&n), s),
        Msg_AllocFormat("@&!*@*@(msg.fuzz.star)%*d %.*s\n", 5, 42, 2, s),
        Msg_AllocFormat("@&!*@*@(msg.fuzz.llzx)%lld %zu %x\n", 1LL << 40, sizeof n, 255u),
        Msg_AllocFormat("@&!*@*@(msg.fuzz.m)%m %s\n", s),
        Msg_AllocFormat("@&!*@*@(msg.fuzz.pos)%2$s %1$d\n", 3, s),
    };
    for (char *text : t) {
      if (text == nullptr) abort();
      free(text);
    }
    Msg_Append("@&!*@*@(msg.fuzz.ds)%d %s\n", 8, s);
    Msg_PostF(MSG_INFO, "@&!*@*@(msg.fuzz.s)%s\n", s);
    char *label = Msg_LocalizeToLocale("@&!*@*@(button.ok)OK");
    free(label);
  }
  Msg_Reset(false);
  Msg_Teardown();
  return 0;
}
