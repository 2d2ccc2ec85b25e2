// The C library's id calls take the full-width ids on this platform, so no
// fallback to older kernel calls is needed.
#include "runtime/cred.h"

#include <unistd.h>

#include <cerrno>

#include "misc/str.h"
#include "runtime/panic.h"

int Cred_SetUid(uid_t uid) { return setuid(uid); }
int Cred_SetGid(gid_t gid) { return setgid(gid); }
int Cred_SetResUid(uid_t ruid, uid_t euid, uid_t suid) { return setresuid(ruid, euid, suid); }
int Cred_SetResGid(gid_t rgid, gid_t egid, gid_t sgid) { return setresgid(rgid, egid, sgid); }
int Cred_SetReUid(uid_t ruid, uid_t euid) { return setreuid(ruid, euid); }
int Cred_SetReGid(gid_t rgid, gid_t egid) { return setregid(rgid, egid); }

CredRaised CredRaiseRoot() {
  CredRaised saved;
  saved.wasRoot = geteuid() == 0;
  saved.raised = saved.wasRoot ||
                 Cred_SetResUid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1)) == 0;
  return saved;
}

void CredDropRoot(CredRaised saved) {
  uid_t target = saved.wasRoot ? 0 : getuid();
  if (geteuid() == target) {
    return;
  }
  if (Cred_SetResUid(static_cast<uid_t>(-1), target, static_cast<uid_t>(-1)) != 0 ||
      geteuid() != target) {
    // Going on with the wrong effective user id is never safe.
    Panic_Exit("Cannot set the effective user id back to %u: %s\n",
               static_cast<unsigned>(target), Err_Text(errno));
  }
}
