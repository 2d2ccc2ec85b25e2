// A child program for the IPC_InitChild test: started by IPC_SpawnThread
// with "-A fd" (and "-D fd" for a second channel) and "--out file", it
// takes over its descriptors as the links to its parent and to a second
// peer "UI", learns its own, the parent's and the second peer's ids from
// the parent, then
// serves the parent's calls (the built-in test messages) until the parent
// closes the link. It writes the ids to the file and exits 0 only when it
// learned them and the parent left.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ipc/ipcbuiltin.h"
#include "ipc/ipcchild.h"
#include "ipc/orkfer.h"
#include "runtime/poll.h"

namespace {

bool gGone = false;
void OnDisconnect(IPCThread *, void *, bool) { gGone = true; }
// The parent may close the second channel before the first: that alone
// must not end the child (the default would exit with status 1).
void OnSecondGone(IPCThread *, void *, bool) {}

}  // namespace

int main(int argc, char **argv) {
  signal(SIGPIPE, SIG_IGN);
  int a = -1;
  int d = -1;
  const char *outPath = nullptr;
  for (int i = 1; i + 1 < argc; i++) {
    if (strcmp(argv[i], "-A") == 0) a = atoi(argv[i + 1]);
    if (strcmp(argv[i], "-D") == 0) d = atoi(argv[i + 1]);
    if (strcmp(argv[i], "--out") == 0) outPath = argv[i + 1];
  }
  FILE *out = outPath != nullptr ? fopen(outPath, "w") : nullptr;
  if (a < 0 || out == nullptr) {
    fprintf(stderr, "initchild-helper: usage: -A fd --out file\n");
    return 2;
  }
  Poll_Setup(0);
  IPC_Init(nullptr);
  ORKfer();
  IPCThreadDesc own;
  IPC_InitThreadDesc(&own, "worker", 4, 0x20000, false);
  IPCThreadDesc ui;
  IPC_InitThreadDesc(&ui, "UI", 2, 0x40000, true);
  IPCThread *parent = nullptr;
  IPCThread *second = nullptr;
  IPC_InitChild(&own, d >= 0 ? &ui : nullptr, a, d, &parent, &second);
  IPC_RegisterBuiltinHandlers(own.typeMask);
  IPC_SetDisconnectCallback(parent, OnDisconnect, nullptr);
  if (second != nullptr) IPC_SetDisconnectCallback(second, OnSecondGone, nullptr);
  int myId = IPC_MyThreadID();
  int parentId = IPC_ThreadID(parent);
  fprintf(out, "child id %d parent id %d second id %d\n", myId, parentId,
          second != nullptr ? IPC_ThreadID(second) : -1);
  fflush(out);
  while (!gGone) ORKfer_Dispatch(true);
  fprintf(out, "parent gone\n");
  fclose(out);
  ORKfer_Exit();
  IPC_Shutdown();
  Poll_Exit();
  return myId > 0 && parentId > 0 ? 0 : 1;
}
