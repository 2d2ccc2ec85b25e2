// BuiltinFile: the files compiled into the toolbox (its scripts and icon) and
// the hash index over their names through which the script loader serves
// them to Tcl as if they were files.
// Callers: the built-in script loader (lookups, files added at run time).
// Never: free or change a file's bytes; the table is generated at build time
// from the script sources, and added files point at their callers' data.
#pragma once

#include <cstdint>

struct BuiltinFile {
  const char *name;   // the exact name under which Tcl sees the file
  const char *data;   // the content, followed by a NUL byte
  int32_t size;       // the content's length without that NUL
  uint32_t flag;      // 0 in every record; not read
  BuiltinFile *next;  // next record of the same hash bucket
};

// The generated table, ended by an all-zero record.
extern BuiltinFile Et_BuiltinFileTable[];
// The console script (size 0 when the build has none), added at start-up.
extern const char *const Et_ConsoleScript;
extern const int Et_ConsoleScriptSize;

constexpr int kEtHashBuckets = 85;

// The bucket (0 to 84) of a name.
int Et_HashName(const char *name);

// Puts every record of the table into the index, each at the head of its
// bucket, so that of two equal names the later one is found first. Only the
// first call does anything.
void Et_IndexBuiltinFiles();

// The data of a built-in file (and its size when asked), or nullptr when the
// name is not built in. The flag is not used.
const char *Et_FindBuiltinFile(const char *name, int flag, int *size);

// Adds a file whose name hides any earlier one; the data is not copied and
// never freed. Adds nothing when memory is short.
void Et_AddBuiltinFile(const char *name, const char *data, int size);
