/*
 * Gives Tcl scripts access to the partitions and the wiper through text handles. Opening yields a
 * list handle, splitting it yields partition handles, and starting a wipe on one of those yields a
 * wiper handle to step or cancel. PartitionArgument turns a handle back into its record, and the
 * handle registry is the shared state, so a command that ends a record's life also unregisters it.
 * Opening, stepping and aborting go through a switchable table of platform forms; starting a wipe
 * and freeing a list are called directly.
 */
#include "partitioncmds.h"

#include <cstdio>
#include <string>

#include "runtime/panic.h"
#include "toolbox/FreeBSD/nativeBSD.h"
#include "toolbox/handle.h"
#include "toolbox/tbcommands.h"
#include "toolbox/tcltext.h"

namespace {

// These tags pair with the record address in the registry, so a record must be registered, looked
// up and unregistered under the same one.
constexpr const char *kListType = "Partition_List";
constexpr const char *kPartitionType = "Partition";
constexpr const char *kWiperType = "Wiper_State";

const PartitionForms kLinuxForms = {Partition_Open, Wiper_Step, Wiper_Abort};
const PartitionForms kBsdForms = {nativeBSD::Partition_Open, nativeBSD::Wiper_Step,
                                  nativeBSD::Wiper_Abort};

#ifdef __FreeBSD__
const PartitionForms *gForms = &kBsdForms;
#else
const PartitionForms *gForms = &kLinuxForms;
#endif

int PartitionError(Tcl_Interp *interp, const char *text) {
  // TCL_VOLATILE makes Tcl copy the text, so it need not outlive the call. The cast is there
  // because the parameter is not const.
  Tcl_SetResult(interp, const_cast<char *>(text), TCL_VOLATILE);
  return TCL_ERROR;
}

int PartitionSetHandle(Tcl_Interp *interp, const char *type, void *record) {
  Handle_Register(type, record);
  std::string handle = Handle_Format(type, record);
  // The handle text is a local string, so Tcl must take a copy before this function returns.
  Tcl_SetResult(interp, const_cast<char *>(handle.c_str()), TCL_VOLATILE);
  return TCL_OK;
}

// The record behind the only argument, or nullptr with the error set.
void *PartitionArgument(Tcl_Interp *interp, int argc, const char **argv, const char *type) {
  // argc counts the command name as well, so 2 means exactly one argument.
  if (argc != 2) {
    PartitionError(interp, "Invalid number of arguments");
    return nullptr;
  }
  void *record = Handle_Lookup(type, argv[1]);
  if (record == nullptr) PartitionError(interp, "Invalid 1st argument");
  return record;
}

}  // namespace

const PartitionForms &PartitionCmds_Forms() { return *gForms; }

// The forms are looked up at each call, so a switch also affects wipes already started. Choose
// before opening a list or starting a wipe. On FreeBSD the argument has no effect.
void PartitionCmdsUseBsdForms(bool bsd) {
#ifdef __FreeBSD__
  gForms = &kBsdForms;
  (void)bsd;
#else
  gForms = bsd ? &kBsdForms : &kLinuxForms;
#endif
}

int Partition_OpenCmd(ClientData, Tcl_Interp *interp, int argc, const char **) {
  if (argc != 1) return PartitionError(interp, "Invalid number of arguments");
  Partition_List *list = gForms->open();
  if (list == nullptr) return PartitionError(interp, "Partition_Open() failed");
  return PartitionSetHandle(interp, kListType, list);
}

int Partition_SplitCmd(ClientData, Tcl_Interp *interp, int argc, const char **argv) {
  auto *list = static_cast<Partition_List *>(PartitionArgument(interp, argc, argv, kListType));
  if (list == nullptr) return TCL_ERROR;
  // Tcl_AppendElement adds to the current result, so it is cleared first. A list without
  // partitions then gives an empty result.
  Tcl_ResetResult(interp);
  for (Partition &partition : list->partitions) {
    // The handle refers to the element inside the vector, so the list must not grow or be copied
    // in place of the original while such handles are in use.
    Handle_Register(kPartitionType, &partition);
    Tcl_AppendElement(interp, Handle_Format(kPartitionType, &partition).c_str());
  }
  return TCL_OK;
}

// The result has three elements: mount point, refusal reason and type name. A wipeable vfat file
// system mounted at /data gives "/data {} fat"; a refused one has a reason and an empty type name.
int Partition_PropCmd(ClientData, Tcl_Interp *interp, int argc, const char **argv) {
  auto *partition = static_cast<Partition *>(PartitionArgument(interp, argc, argv, kPartitionType));
  if (partition == nullptr) return TCL_ERROR;
  const char *typeName = "";
  // The type means something only when the comment is empty. A code without a name at that point
  // is an internal error and ends the program.
  if (*partition->comment == 0) {
    typeName = Partition_TypeName(partition->type);
    if (typeName == nullptr) Panic_Exit("Unknown type %d\n", static_cast<int>(partition->type));
  }
  Tcl_ResetResult(interp);
  Tcl_AppendElement(interp, TclText_FromHost(partition->mountPoint).c_str());
  Tcl_AppendElement(interp, partition->comment);
  Tcl_AppendElement(interp, typeName);
  return TCL_OK;
}

int Partition_CloseCmd(ClientData, Tcl_Interp *interp, int argc, const char **argv) {
  auto *list = static_cast<Partition_List *>(PartitionArgument(interp, argc, argv, kListType));
  if (list == nullptr) return TCL_ERROR;
  // Wipes in progress keep their own copy of the mount point.
  for (Partition &partition : list->partitions) Handle_Unregister(kPartitionType, &partition);
  // Handles go before the memory, so none is left registered to a freed record. Partition handles
  // from an earlier split end with the list.
  Handle_Unregister(kListType, list);
  Partition_FreeList(list);
  Tcl_ResetResult(interp);
  return TCL_OK;
}

int Wiper_StartCmd(ClientData, Tcl_Interp *interp, int argc, const char **argv) {
  auto *partition = static_cast<Partition *>(PartitionArgument(interp, argc, argv, kPartitionType));
  if (partition == nullptr) return TCL_ERROR;
  Wiper_State *state = Wiper_Start(partition);
  // No handle has been registered at this point, so a failed start leaves nothing for the script
  // to cancel.
  if (state == nullptr) return PartitionError(interp, "Wiper_Start() failed");
  return PartitionSetHandle(interp, kWiperType, state);
}

int Wiper_NextCmd(ClientData, Tcl_Interp *interp, int argc, const char **argv) {
  auto *state = static_cast<Wiper_State *>(PartitionArgument(interp, argc, argv, kWiperType));
  if (state == nullptr) return TCL_ERROR;
  unsigned progress = 0;
  // An empty string means success. The text is still read after the step has freed the state, so
  // it must not live inside that state.
  const char *error = gForms->step(state, &progress);
  if (*error != 0 || progress == 100) {
    // The step has freed the state.
    Handle_Unregister(kWiperType, state);
  }
  // Tested after the unregistering, so a failed wipe loses its handle too. A script must stop at
  // an error or at 100, because its handle is no longer registered.
  if (*error != 0) return PartitionError(interp, error);
  // Room for the ten digits of the largest 32-bit unsigned value and the NUL.
  char text[16];
  snprintf(text, sizeof text, "%u", progress);
  Tcl_SetResult(interp, text, TCL_VOLATILE);
  return TCL_OK;
}

int Wiper_CancelCmd(ClientData, Tcl_Interp *interp, int argc, const char **argv) {
  auto *state = static_cast<Wiper_State *>(PartitionArgument(interp, argc, argv, kWiperType));
  if (state == nullptr) return TCL_ERROR;
  // Unregistered while the pointer is still valid. Wiper_NextCmd drops the handle of a finished
  // wipe, so a late cancel does not reach the abort with a freed state.
  Handle_Unregister(kWiperType, state);
  gForms->abort(state);
  Tcl_ResetResult(interp);
  return TCL_OK;
}
