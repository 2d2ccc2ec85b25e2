// The schema declaration context and its step operations: the record that
// every schema declaration function shares during one declaration run, and
// a small interpreter that runs a schema function written as a table of
// step rows. Called by the built-in schema and by the generated schemas of
// the application; it never locks the database itself (the database core
// does that per declaration) and never stops the process on a bad schema.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vmdb/vmdb.h"

// The context record and the eight step operations are declared in
// vmdb.h; this header adds the start and end of a run and the interpreter.

// Protection words of the steps that set the protection of what follows.
constexpr int VMDB_SCHEMA_PROT_GET = 1;
constexpr int VMDB_SCHEMA_PROT_ALL = 7;

// Starts a run at "/" with protection get-only at depth 0.
void VmdbSchemaCtx_Start(VmdbSchemaCtx *ctx, VmdbDb *db);
// The starter's closing check: a run that did not come back to depth 0
// fails with -1 (reported with the given source and line). Returns the
// run's code. A run that already failed keeps its first code.
VmdbResult VmdbSchemaCtx_Finish(VmdbSchemaCtx *ctx, const char *source, int line);

// The type-or-enumeration word of VmdbSchema_DeclareNode for a list.
inline uintptr_t VmdbSchemaEnumWord(const char *const *values) {
  return reinterpret_cast<uintptr_t>(values);
}

// A schema function as data: one row per step, in schema order.
enum class VmdbSchemaStepKind {
  Node,        // name, type, text = default or null
  Enum,        // name, values, text = default or null
  Link,        // name, text = target
  Down,        // into the node just declared
  Up,
  Protect,     // type = protection word for what follows at this depth
  Join,        // text = relative path
  Copy,        // name, text = source path
  SetProtect,  // name, type = protection word of the subtree
  Include,     // include = another schema function
};

typedef void (*VmdbSchemaFn)(VmdbSchemaCtx *ctx);

struct VmdbSchemaStep {
  VmdbSchemaStepKind kind;
  int line;  // the schema line the step belongs to
  const char *name;
  int type;
  const char *text;
  const char *const *values;
  VmdbSchemaFn include;
};

// Builders of the rows, so that a schema table reads as its schema does.
namespace VmdbSchemaRow {
using K = VmdbSchemaStepKind;
constexpr VmdbSchemaStep Node(int line, const char *name, int type, const char *def = nullptr) {
  return {K::Node, line, name, type, def, nullptr, nullptr};
}
constexpr VmdbSchemaStep Enum(int line, const char *name, const char *const *values,
                              const char *def) {
  return {K::Enum, line, name, 0, def, values, nullptr};
}
constexpr VmdbSchemaStep Link(int line, const char *name, const char *target) {
  return {K::Link, line, name, 0, target, nullptr, nullptr};
}
constexpr VmdbSchemaStep Down(int line) { return {K::Down, line, nullptr, 0, nullptr, nullptr, nullptr}; }
constexpr VmdbSchemaStep Up(int line) { return {K::Up, line, nullptr, 0, nullptr, nullptr, nullptr}; }
constexpr VmdbSchemaStep Protect(int line, int prot) {
  return {K::Protect, line, nullptr, prot, nullptr, nullptr, nullptr};
}
constexpr VmdbSchemaStep Join(int line, const char *path) {
  return {K::Join, line, nullptr, 0, path, nullptr, nullptr};
}
constexpr VmdbSchemaStep Copy(int line, const char *name, const char *source) {
  return {K::Copy, line, name, 0, source, nullptr, nullptr};
}
constexpr VmdbSchemaStep SetProtect(int line, const char *name, int prot) {
  return {K::SetProtect, line, name, prot, nullptr, nullptr, nullptr};
}
constexpr VmdbSchemaStep Include(int line, VmdbSchemaFn fn) {
  return {K::Include, line, nullptr, 0, nullptr, nullptr, fn};
}
}  // namespace VmdbSchemaRow

// Runs the rows on the context as the body of one schema function: every
// step but Protect and Include is skipped once the error code is negative,
// and every stored result is reported with the source and the row's line.
void VmdbSchema_RunSteps(VmdbSchemaCtx *ctx, const char *source, const VmdbSchemaStep *steps,
                         size_t count);
