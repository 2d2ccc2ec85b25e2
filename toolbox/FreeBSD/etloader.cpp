/*
 * Starts Tcl and Tk so that scripts held in memory behave like files. Names are looked up with
 * Et_FindBuiltinFile along two routes: the file system answers stat, access and open, where open
 * hands out a channel over the text, and the new `source` evaluates the text directly. Control
 * runs from Et_StartApplication through Et_RunInterp and Et_SetupInterp to EtLoaderInstall, which
 * has to come first because the later set-up steps already use the replaced `source`. The saved
 * disk `source`, the channel counter and the current interpreter are process-wide.
 */
#include "etloader.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <tk.h>

#include "toolbox/builtinfile.h"
#include "toolbox/etformat.h"
#include "toolbox/toolboxmain.h"

#ifndef PELLOR_TCL_LIBRARY
#define PELLOR_TCL_LIBRARY "/usr/share/tcltk/tcl8.6"
#endif
#ifndef PELLOR_TK_LIBRARY
#define PELLOR_TK_LIBRARY "/usr/share/tcltk/tk8.6"
#endif

namespace {

Tcl_Interp *gInterp = nullptr;
int gChannelCounter = 1;
// A copy of the command record of Tcl's own `source`, taken before the command is replaced. It
// holds a usable procedure only while gHaveDiskSource is true.
Tcl_CmdInfo gDiskSource;
bool gHaveDiskSource = false;


// Reports a start-up error: Tk's background-error dialog when it can, else
// the text (or the error trace) on standard error and exit status 1.
const char kBgerrorScript[] =
    "proc Et_Bgerror {msg} {\n"
    "  global errorInfo\n"
    "  if {[info exists errorInfo]} {set info $errorInfo} else {set info {}}\n"
    "  if {![catch {bgerror $msg}]} return\n"
    "  if {$info ne {}} {set msg $info}\n"
    "  puts stderr $msg\n"
    "  exit 1\n"
    "}\n";

// A binding on a toplevel also fires for the widgets inside it, so %W is compared with "." to exit
// only when the main window itself goes. The leading + adds to existing bindings. vwait returns
// once something sets the variable `forever`, hence the loop around it.
const char kRunScript[] =
    "bind . <Destroy> {+if {\"%W\" == \".\"} exit}\n"
    "while 1 {vwait forever}\n";

// Null means the name is not built in. The callers that only test for existence pass a null size.
const char *EtBuiltin(Tcl_Obj *path, int *size) {
  return Et_FindBuiltinFile(Tcl_GetString(path), 0, size);
}

// --- The channel type "builtin": read-only views of built-in files. ---

struct EtChannelState {
  // Borrowed from the built-in file and not freed with the channel; offset stays between 0 and
  // size.
  const char *text;
  int size;
  int offset;
};

// Frees the state that EtFsOpen allocated; Tcl calls this once when the channel closes.
int EtChannelClose(ClientData data, Tcl_Interp *) {
  delete static_cast<EtChannelState *>(data);
  return 0;
}

// Copies what is left, up to toRead. With size 10 and offset 8, a request for 4 bytes yields 2,
// and the next request yields 0, which Tcl takes as end of file.
int EtChannelInput(ClientData data, char *buf, int toRead, int *errorCode) {
  auto *s = static_cast<EtChannelState *>(data);
  int count = s->size - s->offset;
  if (count > toRead) count = toRead;
  if (count < 0) count = 0;
  memcpy(buf, s->text + s->offset, static_cast<size_t>(count));
  s->offset += count;
  *errorCode = 0;
  return count;
}

// Output is dropped; it is reported as taken, since a channel that takes
// nothing would be flushed again and again.
int EtChannelOutput(ClientData, const char *, int toWrite, int *errorCode) {
  *errorCode = 0;
  return toWrite;
}

// Works out the target from the start, the current offset or the end, then clamps it to the text
// instead of failing. With size 10, -3 from the end gives 7, and 5 from the end gives 10. The
// clamp is what lets EtChannelInput copy from the offset without a check of its own.
Tcl_WideInt EtChannelWideSeek(ClientData data, Tcl_WideInt offset, int mode, int *errorCode) {
  auto *s = static_cast<EtChannelState *>(data);
  Tcl_WideInt position = offset;
  if (mode == SEEK_CUR) position += s->offset;
  if (mode == SEEK_END) position += s->size;
  if (position < 0) position = 0;
  if (position > s->size) position = s->size;
  s->offset = static_cast<int>(position);
  *errorCode = 0;
  return position;
}

int EtChannelSeek(ClientData data, long offset, int mode, int *errorCode) {
  return static_cast<int>(EtChannelWideSeek(data, offset, mode, errorCode));
}

void EtChannelWatch(ClientData, int) {}

// The text lives in memory, so there is no operating system handle to give out.
int EtChannelGetHandle(ClientData, int, ClientData *) { return TCL_ERROR; }

// The entries are matched by position, so their order must follow Tcl_ChannelType in tcl.h. The
// version tells Tcl how many of the slots it may read.
Tcl_ChannelType kBuiltinChannel = {
    const_cast<char *>("builtin"),
    TCL_CHANNEL_VERSION_5,
    EtChannelClose,
    EtChannelInput,
    EtChannelOutput,
    EtChannelSeek,
    nullptr,  // set option
    nullptr,  // get option
    EtChannelWatch,
    EtChannelGetHandle,
    nullptr,  // close2
    nullptr,  // block mode
    nullptr,  // flush
    nullptr,  // handler
    EtChannelWideSeek,
    nullptr,  // thread action
    nullptr,  // truncate
};

// --- The file system that claims exactly the built-in names. ---

int EtFsPathIn(Tcl_Obj *path, ClientData *) { return EtBuiltin(path, nullptr) != nullptr ? TCL_OK : -1; }

// The size is the stored byte count, so `file size` agrees with what the channel delivers.
int EtFsStat(Tcl_Obj *path, Tcl_StatBuf *buf) {
  int size = 0;
  if (EtBuiltin(path, &size) == nullptr) {
    errno = ENOENT;
    return -1;
  }
  memset(buf, 0, sizeof *buf);
  buf->st_mode = 0400;  // owner read, no file-type bits
  buf->st_size = size;
  return 0;
}

// F_OK and R_OK succeed for a built-in name; a mode that includes W_OK or X_OK is refused with
// EACCES.
int EtFsAccess(Tcl_Obj *path, int mode) {
  if (EtBuiltin(path, nullptr) == nullptr) return -1;
  if ((mode & (W_OK | X_OK)) != 0) {
    errno = EACCES;
    return -1;
  }
  return 0;
}

// The open mode and permissions are ignored, because the channel is created readable only. The new
// state belongs to the channel from here on and is released by EtChannelClose.
Tcl_Channel EtFsOpen(Tcl_Interp *, Tcl_Obj *path, int, int) {
  int size = 0;
  const char *text = EtBuiltin(path, &size);
  if (text == nullptr) return nullptr;
  char name[64];
  // Channel names must be unique within an interpreter, so the counter advances with each open. In
  // process 4660 the first channel is "etbi_1234_1", both numbers being hexadecimal.
  snprintf(name, sizeof name, "etbi_%x_%x", static_cast<unsigned>(getpid()),
           static_cast<unsigned>(gChannelCounter++));
  auto *state = new EtChannelState{text, size, 0};
  return Tcl_CreateChannel(&kBuiltinChannel, name, state, TCL_READABLE);
}

Tcl_Obj *EtFsSeparator(Tcl_Obj *) { return Tcl_NewStringObj("/", 1); }

Tcl_Obj *EtFsPathType(Tcl_Obj *) { return Tcl_NewStringObj("builtin", -1); }

// Also matched by position. EtFsPathIn decides ownership: TCL_OK claims a path, while -1 lets Tcl
// ask the next file system. A null slot means that this file system supplies no procedure for the
// operation, as with creating, deleting and renaming.
Tcl_Filesystem kBuiltinFs = {
    "builtin",
    sizeof(Tcl_Filesystem),
    TCL_FILESYSTEM_VERSION_1,
    EtFsPathIn,
    nullptr,  // dup internal rep
    nullptr,  // free internal rep
    nullptr,  // internal to normalized
    nullptr,  // create internal rep
    nullptr,  // normalize
    EtFsPathType,
    EtFsSeparator,
    EtFsStat,
    EtFsAccess,
    EtFsOpen,
    nullptr,  // match in directory
    nullptr,  // utime
    nullptr,  // link
    nullptr,  // list volumes
    nullptr,  // attribute strings
    nullptr,  // attributes get
    nullptr,  // attributes set
    nullptr,  // create directory
    nullptr,  // remove directory
    nullptr,  // delete file
    nullptr,  // copy file
    nullptr,  // rename file
    nullptr,  // copy directory
    nullptr,  // lstat
    nullptr,  // load file
    nullptr,  // get cwd
    nullptr,  // chdir
};

// --- Commands. ---

int EtNewBuiltinFileCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  if (objc != 3) {
    Tcl_WrongNumArgs(interp, 1, objv, "filename data");
    return TCL_ERROR;
  }
  int length = 0;
  // The byte array belongs to the Tcl value and may vanish with it, so the built-in file gets its
  // own copy. The extra byte holds a terminating zero that is not counted in the length.
  const unsigned char *bytes = Tcl_GetByteArrayFromObj(objv[2], &length);
  char *copy = Tcl_AttemptAlloc(static_cast<unsigned int>(length + 1));
  if (copy == nullptr) return TCL_OK;
  memcpy(copy, bytes, static_cast<size_t>(length));
  copy[length] = 0;
  Et_AddBuiltinFile(Tcl_GetString(objv[1]), copy, length);
  // Paths already looked up must find the new file.
  Tcl_FSMountsChanged(nullptr);
  return TCL_OK;
}

int EtSourceFromDisk(Tcl_Interp *interp, int argc, const char **argv) {
  // The path needs a reference of its own while the Tcl_FS call works on it and caches data in it.
  Tcl_Obj *path = Tcl_NewStringObj(argv[argc - 1], -1);
  Tcl_IncrRefCount(path);
  bool exists = Tcl_FSAccess(path, F_OK) == 0;
  Tcl_DecrRefCount(path);
  if (!exists || !gHaveDiskSource) {
    Et_SetResultFormat(interp, "no such file: \"%s\"", argv[argc - 1]);
    return TCL_ERROR;
  }
  // The saved procedure takes Tcl values, not strings, so the whole argument list is converted,
  // including any -encoding pair. Each value is held by a reference until the call has returned.
  Tcl_Obj **objv = static_cast<Tcl_Obj **>(ckalloc(sizeof(Tcl_Obj *) * static_cast<size_t>(argc)));
  for (int i = 0; i < argc; i++) {
    objv[i] = Tcl_NewStringObj(argv[i], -1);
    Tcl_IncrRefCount(objv[i]);
  }
  int code = gDiskSource.objProc(gDiskSource.objClientData, interp, argc, objv);
  for (int i = 0; i < argc; i++) Tcl_DecrRefCount(objv[i]);
  ckfree(reinterpret_cast<char *>(objv));
  return code;
}

int EtSourceCmd(ClientData, Tcl_Interp *interp, int argc, const char **argv) {
  const char *encodingName = nullptr;
  // The two accepted forms are `source name` with argc 2 and `source -encoding utf-8 name` with
  // argc 4; in both the file name is the last argument.
  if (argc == 4 && strcmp(argv[1], "-encoding") == 0) {
    encodingName = argv[2];
  } else if (argc != 2) {
    Et_SetResultFormat(interp, "wrong # args: should be \"%s FILENAME\"", argv[0]);
    return TCL_ERROR;
  }
  const char *name = argv[argc - 1];
  int size = 0;
  const char *text = Et_FindBuiltinFile(name, 0, &size);
  if (text == nullptr) return EtSourceFromDisk(interp, argc, argv);

  Tcl_DString converted;
  Tcl_DStringInit(&converted);
  // Without -encoding the bytes go to the evaluator unchanged, so they must already be in Tcl's
  // internal UTF-8. With it, text points into the converted buffer, which therefore has to outlive
  // the evaluation.
  if (encodingName != nullptr) {
    Tcl_Encoding encoding = Tcl_GetEncoding(interp, encodingName);
    if (encoding == nullptr) return TCL_ERROR;
    Tcl_ExternalToUtfDString(encoding, text, size, &converted);
    Tcl_FreeEncoding(encoding);
    text = Tcl_DStringValue(&converted);
    size = Tcl_DStringLength(&converted);
  }
  int code = Tcl_EvalEx(interp, text, size, 0);
  Tcl_DStringFree(&converted);
  if (code == TCL_ERROR) {
    // Adds the script name, cut at 150 bytes, and the failing line to the error trace, so
    // errorInfo reads as it does for a file on disk.
    char *trace = Et_FormatAlloc("\n    (file \"%.150s\" line %d)", name, Tcl_GetErrorLine(interp));
    if (trace != nullptr) {
      Tcl_AddErrorInfo(interp, trace);
      Tcl_Free(trace);
    }
    return TCL_ERROR;
  }
  return TCL_OK;
}

// Sets both the script variables and the env entries. This must happen before Tcl_Init, which uses
// them to find init.tcl.
void EtSetLibraryVariables(Tcl_Interp *interp) {
  Tcl_SetVar(interp, "tcl_library", Et_TclLibraryDir(), TCL_GLOBAL_ONLY);
  Tcl_SetVar(interp, "tcl_libPath", Et_TclLibraryDir(), TCL_GLOBAL_ONLY);
  Tcl_SetVar2(interp, "env", "TCL_LIBRARY", Et_TclLibraryDir(), TCL_GLOBAL_ONLY);
  Tcl_SetVar(interp, "tk_library", Et_TkLibraryDir(), TCL_GLOBAL_ONLY);
  Tcl_SetVar2(interp, "env", "TK_LIBRARY", Et_TkLibraryDir(), TCL_GLOBAL_ONLY);
}

}  // namespace

const char *Et_TclLibraryDir() { return PELLOR_TCL_LIBRARY; }
const char *Et_TkLibraryDir() { return PELLOR_TK_LIBRARY; }

Tcl_Interp *Et_Interp() { return gInterp; }

void EtLoaderInstall(Tcl_Interp *interp) {
  // Tcl's list of file systems is shared by the whole process, so a second interpreter must not
  // register the same table again.
  static bool registered = false;
  if (!registered) {
    registered = true;
    Tcl_FSRegister(nullptr, &kBuiltinFs);
  }
  Et_IndexBuiltinFiles();
  Tcl_CreateObjCommand(interp, "Et_NewBuiltinFile", EtNewBuiltinFileCmd, nullptr, nullptr);
  // Tcl's own source stays reachable for the library scripts on disk.
  Tcl_CmdInfo info;
  // On a repeated install into the same interpreter, `source` is already EtSourceCmd, a string
  // command. The isNativeObjectProc test then fails and the earlier record is kept, which prevents
  // EtSourceFromDisk from being pointed back at the replacement.
  if (Tcl_GetCommandInfo(interp, "source", &info) != 0 && info.isNativeObjectProc) {
    gDiskSource = info;
    gHaveDiskSource = true;
  }
  Tcl_CreateCommand(interp, "source", EtSourceCmd, nullptr, nullptr);
  gInterp = interp;
}

int Et_SetupInterp(Tcl_Interp *interp) {
  EtLoaderInstall(interp);
  EtSetLibraryVariables(interp);
  // Defined before Tcl_Init so that even a failure there can be reported.
  Tcl_EvalEx(interp, kBgerrorScript, -1, TCL_EVAL_GLOBAL);

  // From here each stage runs only if the one before it succeeded, so on failure the interpreter's
  // result still holds the message of the stage that stopped.
  bool ok = Tcl_Init(interp) == TCL_OK;
  if (ok) {
    // The index file refers to $dir when it fills the auto-load table, so the variable has to
    // exist while it is sourced.
    Tcl_EvalEx(interp, "set dir $tcl_library;source $dir/tclIndex;unset dir", -1, TCL_EVAL_GLOBAL);
    ok = Toolbox_TkInit(interp) == TCL_OK;
  }
  if (ok) {
    Tcl_StaticPackage(interp, "Tk", Tk_Init, nullptr);
    Tcl_EvalEx(interp, "set dir $tk_library;source $dir/tclIndex;unset dir", -1, TCL_EVAL_GLOBAL);
    // Links the script variable to the C variable, so a script can switch it while the program
    // runs.
    Tcl_LinkVar(interp, "Et_EvalTrace", reinterpret_cast<char *>(&Et_EvalTrace), TCL_LINK_BOOLEAN);
    Tcl_SetVar(interp, "et_version", "3.9", TCL_GLOBAL_ONLY);
    // The toolbox's own init from the commands on: Tcl and Tk are up.
    ok = ToolboxAppInitAfterTk(interp) == TCL_OK;
  }
  if (ok) {
    if (Et_ConsoleScriptSize > 0) {
      Et_AddBuiltinFile("builtin:/console.tcl", Et_ConsoleScript, Et_ConsoleScriptSize);
    }
    if (Et_EvalFormat(interp, "source \"%q\"", "toolbox.tcl") == TCL_OK) return TCL_OK;
  }
  // Copied first, because evaluating the report replaces the interpreter's result.
  std::string message = Tcl_GetStringResult(interp);
  Et_EvalFormat(interp, "Et_Bgerror \"%q\"", message.c_str());
  return TCL_ERROR;
}

void Et_RunInterp(int argc, char **argv) {
  // Tcl expects this call before the first interpreter is created.
  Tcl_FindExecutable(argv[0]);
  Tcl_Interp *interp = Tcl_CreateInterp();
  // The program name is left out of argv and goes to argv0: three C arguments give a list of two
  // and an argc of "2".
  char *args = Tcl_Merge(argc - 1, argv + 1);
  Tcl_SetVar(interp, "argv", args, TCL_GLOBAL_ONLY);
  Tcl_Free(args);
  char count[16];
  snprintf(count, sizeof count, "%d", argc - 1);
  Tcl_SetVar(interp, "argc", count, TCL_GLOBAL_ONLY);
  Tcl_SetVar(interp, "argv0", argv[0], TCL_GLOBAL_ONLY);
  Tcl_SetVar(interp, "tcl_interactive", "0", TCL_GLOBAL_ONLY);
  Et_SetupInterp(interp);
  Tcl_EvalEx(interp, kRunScript, -1, TCL_EVAL_GLOBAL);
}

int Et_StartApplication(int argc, char **argv) {
  // Overwrites values inherited from the user's environment, and does so before Tcl starts and
  // reads them.
  setenv("TCL_LIBRARY", Et_TclLibraryDir(), 1);
  setenv("TK_LIBRARY", Et_TkLibraryDir(), 1);
  Et_RunInterp(argc, argv);
  return 0;
}
