/*
 * Runs schema tables against a database, keeping the current path, depth, protection words and
 * error code in one context. A run goes from start, through step tables and included functions, to
 * a finish that checks the nesting came back to depth 0. Declaring steps join their name onto the
 * current path in a local buffer and pass the result to the database core, so only Down, Up and
 * Join move the path itself. Once the stored code is negative, the steps that declare or move are
 * skipped.
 */
#include "vmdb/vmdbschemactx.h"

#include <cstring>

#include "runtime/log.h"

namespace {

// Joins name onto the path buffer into out without touching the buffer.
VmdbResult JoinName(const char *pathBuf, const char *name, char *out) {
  // The join is built in a local buffer because out may be pathBuf itself, as in
  // VmdbPath_JoinInPlace; a failed join then leaves the path as it was.
  char buf[VMDB_PATH_BUF_SIZE];
  const char *joined = VmdbPathJoin(pathBuf, name, buf);
  // The join may hand back one of its inputs unchanged.
  if (joined == nullptr || strlen(joined) > VMDB_PATH_MAX) return VMDB_E_INVALID_PATH;
  // joined can point into pathBuf, which can also be out, so the ranges may overlap and memcpy
  // would be undefined.
  memmove(out, joined, strlen(joined) + 1);
  return VMDB_S_OK;
}

// Overwrites the stored code even with a success, so callers first check that ctx->error is not
// negative; otherwise an earlier failure would be lost.
VmdbResult Store(VmdbSchemaCtx *ctx, const char *source, int line, VmdbResult code) {
  ctx->error = code;
  return VmdbSchema_ReportError(source, line, code);
}

}  // namespace

void VmdbSchemaCtx_Start(VmdbSchemaCtx *ctx, VmdbDb *db) {
  ctx->error = VMDB_S_OK;
  ctx->slots[0] = nullptr;
  ctx->slots[1] = nullptr;
  strcpy(ctx->path, "/");
  ctx->depth = 0;
  ctx->protection[0] = VMDB_SCHEMA_PROT_GET;
  ctx->db = db;
}

VmdbResult VmdbSchemaCtx_Finish(VmdbSchemaCtx *ctx, const char *source, int line) {
  // Depth is checked only when nothing failed before: a failed step also skips the Up steps after
  // it, so a leftover depth is then expected.
  if (ctx->error >= 0 && ctx->depth != 0) Store(ctx, source, line, VMDB_E_FAIL);
  return ctx->error;
}

VmdbResult VmdbPath_JoinInPlace(char *pathBuf, const char *path) {
  return JoinName(pathBuf, path, pathBuf);
}

VmdbResult VmdbSchema_Cd(char *pathBuf, const char *name) {
  return VmdbPath_JoinInPlace(pathBuf, name);
}

VmdbResult VmdbSchema_Up(char *pathBuf) { return VmdbPath_JoinInPlace(pathBuf, "../"); }

VmdbResult VmdbSchema_ReportError(const char *source, int line, VmdbResult code) {
  if (code < 0) {
    Log_Warn("%s:%d: Schema declaration error: %d, %s\n", source, line, code,
             Vmdb_ErrorText(code));
  }
  return code;
}

VmdbResult VmdbSchema_DeclareNode(VmdbDb *db, const char *pathBuf, const char *name,
                                  int protection, uintptr_t typeOrEnum,
                                  const char *defaultValue) {
  char path[VMDB_PATH_BUF_SIZE];
  VmdbResult ret = JoinName(pathBuf, name, path);
  if (ret < 0) return ret;
  VmdbSchemaNodeInfo info{};
  info.protection = protection;
  info.defaultValue = const_cast<char *>(defaultValue);
  // One word carries either a type number or the address of a list. Values up to 65535 are types,
  // so 3 becomes info.type 3, while 0x10000 and above is read as a list address. Type numbers must
  // stay below that limit.
  if ((typeOrEnum >> 16) == 0) {
    info.type = static_cast<int>(typeOrEnum);
  } else {
    auto **values = reinterpret_cast<char **>(typeOrEnum);
    // The terminator is not counted: {"a", "b", nullptr} gives 2. A list without one would be read
    // past its end.
    int count = 0;
    while (values[count] != nullptr) count++;
    info.type = VMDB_TYPE_ENUM;
    info.enumValues = values;
    info.enumCount = count;
  }
  return VmdbDb_DeclareNew(db, path, &info);
}

VmdbResult VmdbSchema_DeclareLink(VmdbDb *db, const char *pathBuf, const char *name,
                                  int protection, const char *target) {
  char path[VMDB_PATH_BUF_SIZE];
  VmdbResult ret = JoinName(pathBuf, name, path);
  if (ret < 0) return ret;
  VmdbSchemaNodeInfo info{};
  info.protection = protection;
  info.type = VMDB_TYPE_XREF;
  info.linkTarget = const_cast<char *>(target);
  return VmdbDb_DeclareNew(db, path, &info);
}

VmdbResult VmdbSchema_CopySubtree(VmdbDb *db, const char *pathBuf, const char *name,
                                  const char *source) {
  char path[VMDB_PATH_BUF_SIZE];
  VmdbResult ret = JoinName(pathBuf, name, path);
  if (ret < 0) return ret;
  return VmdbDb_CopySchema(db, path, source);
}

VmdbResult VmdbSchema_SetProtection(VmdbDb *db, const char *pathBuf, const char *name,
                                    int protection) {
  char path[VMDB_PATH_BUF_SIZE];
  VmdbResult ret = JoinName(pathBuf, name, path);
  if (ret < 0) return ret;
  return VmdbDb_SetProtection(db, path, protection);
}

void VmdbSchema_RunSteps(VmdbSchemaCtx *ctx, const char *source, const VmdbSchemaStep *steps,
                         size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const VmdbSchemaStep &s = steps[i];
    // Storing the protection word and including never look at the error:
    // an included function tests it itself before its first step.
    if (s.kind == VmdbSchemaStepKind::Protect) {
      // An up step below depth 0 has already failed the run.
      if (ctx->depth >= 0) ctx->protection[ctx->depth] = s.type;
      continue;
    }
    if (s.kind == VmdbSchemaStepKind::Include) {
      s.include(ctx);
      continue;
    }
    if (ctx->error < 0) return;
    // depth cannot be negative here: the Up that takes it below 0 stores a failure, and the check
    // above returns before it is used as an index.
    int prot = ctx->protection[ctx->depth];
    switch (s.kind) {
      case VmdbSchemaStepKind::Node:
        ctx->slots[0] = s.name;
        Store(ctx, source, s.line,
              VmdbSchema_DeclareNode(ctx->db, ctx->path, ctx->slots[0], prot,
                                     static_cast<uintptr_t>(s.type), s.text));
        break;
      case VmdbSchemaStepKind::Enum: {
        ctx->slots[0] = s.name;
        int n = 0;
        // Slot 0 holds the name and one slot stays free for the closing null. With 8 slots, values
        // could fill slots 1 to 6 and the null slot 7.
        while (s.values[n] != nullptr && n + 2 < VMDB_SCHEMA_SLOTS) {
          ctx->slots[n + 1] = s.values[n];
          n++;
        }
        ctx->slots[n + 1] = nullptr;
        Store(ctx, source, s.line,
              VmdbSchema_DeclareNode(ctx->db, ctx->path, ctx->slots[0], prot,
                                     VmdbSchemaEnumWord(&ctx->slots[1]), s.text));
        break;
      }
      case VmdbSchemaStepKind::Link:
        ctx->slots[0] = s.name;
        Store(ctx, source, s.line,
              VmdbSchema_DeclareLink(ctx->db, ctx->path, ctx->slots[0], prot, s.text));
        break;
      case VmdbSchemaStepKind::Down:
        // Enters the node whose name the last Node, Enum, Link or Copy step left in slot 0, so
        // Down must follow one of these; Up and Join clear the slot.
        Store(ctx, source, s.line, VmdbSchema_Cd(ctx->path, ctx->slots[0]));
        if (ctx->depth >= VMDB_SCHEMA_DEPTHS - 1) {
          // The protection stack has no room: a schema can never be this deep
          // within the path limit, so this only follows a failed step.
          Store(ctx, source, s.line, VMDB_E_FAIL);
          return;
        }
        ctx->depth++;
        // A level starts with its parent's word, and a Protect there changes that level alone.
        // With GET at depth 0, a Down and a Protect of ALL give ALL at depth 1; after Up, GET
        // applies again because entry 0 was never touched.
        ctx->protection[ctx->depth] = ctx->protection[ctx->depth - 1];
        break;
      case VmdbSchemaStepKind::Up:
        Store(ctx, source, s.line, VmdbSchema_Up(ctx->path));
        ctx->slots[0] = nullptr;
        ctx->depth--;
        if (ctx->depth < 0) Store(ctx, source, s.line, VMDB_E_FAIL);
        break;
      case VmdbSchemaStepKind::Join:
        // Moves the path but not depth, so a table leaves a joined path with another Join; an Up
        // would lower depth without a matching Down.
        Store(ctx, source, s.line, VmdbPath_JoinInPlace(ctx->path, s.text));
        ctx->slots[0] = nullptr;
        break;
      case VmdbSchemaStepKind::Copy:
        ctx->slots[0] = s.name;
        Store(ctx, source, s.line,
              VmdbSchema_CopySubtree(ctx->db, ctx->path, ctx->slots[0], s.text));
        break;
      case VmdbSchemaStepKind::SetProtect:
        // Its own result is not kept: the step reports the code as it stands.
        VmdbSchema_SetProtection(ctx->db, ctx->path, s.name, s.type);
        VmdbSchema_ReportError(source, s.line, ctx->error);
        break;
      case VmdbSchemaStepKind::Protect:
      case VmdbSchemaStepKind::Include:
        break;
    }
  }
}
