// Lock files: advisory shared and exclusive locks on a file, honoured by every
// process (on this host or another sharing the file system) through the
// READLOCK, WRITELOCK and MULTILOCK files beside it; called by file I/O and
// the configuration writers, and never waits for a lock held by another.
#pragma once

// 1 locked, 0 busy (held by a live process or another host, whatever the
// contention), -1 error with errno naming the step's system error.
int FileLock_Acquire(const char *path, bool shared);
// 1 released; 0 failed; -1 in the flock mode on error, and when the path
// cannot be made absolute.
int FileLock_Release(const char *path, bool shared);
// useFlock selects flock() locking; lockPid > 0 replaces the process id
// written into lock lines.
void FileLock_Configure(bool useFlock, int lockPid);
void FileLock_CleanRedoLocks(const char *dirName);

// Test seam: the move of a lock file into place without replacing (0, or -1
// with errno; EINVAL: the file system cannot). Null restores renameat2.
typedef int (*FileLockRenameFn)(const char *from, const char *to);
void FileLockSetRenameForTest(FileLockRenameFn fn);
// Test seam: called when a reader's probe found the write lock held, before
// it looks at the holder. Null removes it.
typedef void (*FileLockProbeHookFn)();
void FileLockSetProbeHookForTest(FileLockProbeHookFn fn);
