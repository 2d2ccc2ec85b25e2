// Cred owns the changes of this process's user and group ids; privileged
// callers (file opens, lock-file checks, thread signals) raise the effective
// user id around one call with CredRaiseRoot / CredDropRoot. It never leaves a
// failed drop unnoticed: going on as root by mistake is fatal.
#pragma once

#include <sys/types.h>

// Each returns 0, or -1 with errno set; -1 as an id leaves that id unchanged.
int Cred_SetUid(uid_t uid);
int Cred_SetGid(gid_t gid);
int Cred_SetResUid(uid_t ruid, uid_t euid, uid_t suid);
int Cred_SetResGid(gid_t rgid, gid_t egid, gid_t sgid);
int Cred_SetReUid(uid_t ruid, uid_t euid);
int Cred_SetReGid(gid_t rgid, gid_t egid);

// The raise-around-one-call pattern. Raise notes whether the effective user
// id was root and tries to become root (a failed raise only leaves the call
// unprivileged); Drop sets the effective user id back to root when it was
// root before, else to the real user id, and is fatal when that fails.
struct CredRaised {
  bool wasRoot;
  bool raised;
};
CredRaised CredRaiseRoot();
void CredDropRoot(CredRaised saved);
