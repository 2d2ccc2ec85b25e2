/*
 * Compares or copies the typed values of one subtree onto another, finds the text for a question's
 * chosen answer, tests paths and dumps a tree or its schema. Compare and copy share one walk
 * callback: the walk covers the first subtree, and each path found there is rebased onto the
 * second root. The dump resolves a path, reads its schema, gathers the children, prints one line
 * and then recurses. The work goes through contexts passed in by the caller, and no state is kept
 * between calls.
 */
#include "vmdb/vmdbutil.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "misc/fatal.h"
#include "vmdb/vmdbint.h"
#include "vmdb/vmdbwalk.h"

namespace {

// Carries one compare or copy through the walk's untyped data pointer. Both roots are resolved
// paths, since the callback cuts firstRoot off by its length. differs is set only in compare mode
// and stays set once a difference is found.
struct SubtreePair {
  VmdbCtx *second;
  std::string firstRoot;
  std::string secondRoot;
  bool copy;
  bool differs;
};

// Walk callback for one node of the first subtree. Errors come back negative; a difference is
// noted in the pair and reported as VMDB_S_OK, so that it is not taken for a failure.
int CompareOrCopyNode(VmdbCtx *ctx, const char *path, void *data) {
  auto *pair = static_cast<SubtreePair *>(data);
  VmdbSchemaNodeInfo info{};
  VmdbResult ret = VmdbDb_GetSchemaInfo(VmdbCtx_GetDb(ctx), path, &info);
  if (ret < 0) return ret;
  // Only the type outlives the schema info, so it is taken out before the info is freed.
  int type = info.type;
  VmdbDb_FreeSchemaInfo(VmdbCtx_GetDb(ctx), &info);
  if (type == VMDB_TYPE_NONE) return VMDB_S_OK;
  // A link with a fixed target leads out of the subtree: nothing there
  // corresponds to a place below the second path.
  if (strncmp(path, pair->firstRoot.c_str(), pair->firstRoot.size()) != 0) return VMDB_S_OK;
  // Example: with firstRoot "/a/" and secondRoot "/b/c/", the path "/a/x/y" leaves "x/y" and
  // becomes "/b/c/x/y". The result can be longer than the source path, hence the length test that
  // follows.
  std::string target = pair->secondRoot + (path + pair->firstRoot.size());
  if (target.size() > VMDB_PATH_MAX) return VMDB_E_INVALID_PATH;

  // No heap database is given, so the copy comes from the process heap and is released with free()
  // below.
  char *value = nullptr;
  ret = Vmdb_GetAlloc(ctx, nullptr, path, &value);
  if (ret < 0) return ret;
  if (pair->copy) {
    ret = Vmdb_SetIfDifferent(pair->second, target.c_str(), value, nullptr);
  } else {
    ret = Vmdb_TestEqual(pair->second, target.c_str(), value);
    if (ret == VMDB_S_FALSE) pair->differs = true;
  }
  free(value);
  return ret < 0 ? ret : VMDB_S_OK;
}

// Resolves both roots first, each in its own context, then walks the first. VMDB_S_FALSE means
// that at least one visited node differed.
VmdbResult CompareOrCopy(VmdbCtx *first, VmdbCtx *second, const char *firstPath,
                         const char *secondPath, bool copy) {
  char r1[VMDB_PATH_BUF_SIZE];
  char r2[VMDB_PATH_BUF_SIZE];
  VmdbResult ret = Vmdb_ResolvePath(first, firstPath, r1);
  if (ret < 0) return ret;
  ret = Vmdb_ResolvePath(second, secondPath, r2);
  if (ret < 0) return ret;
  SubtreePair pair{second, r1, r2, copy, false};
  ret = Vmdb_TreeWalk(first, r1, CompareOrCopyNode, &pair, 0);
  if (ret < 0) return ret;
  return pair.differs ? VMDB_S_FALSE : VMDB_S_OK;
}

// The choice number indexes texts directly, and nullptr marks a number for which the type has no
// answer.
struct ChoiceRow {
  const char *type;
  const char *texts[2];
};

const ChoiceRow kChoiceTexts[] = {
    {"ok", {"OK", nullptr}},
    {"yesNo", {"Yes", "No"}},
    {"okCancel", {"OK", "Cancel"}},
    {"retryCancel", {"Retry", "Cancel"}},
    {"retryAbort", {"Retry", "Abort"}},
};

// Returns a process heap copy, so that fixed texts and texts read by Vmdb_GetAlloc are released by
// the caller in the same way.
char *CopyText(const char *text) {
  char *copy = strdup(text);
  VERIFY_MEM_ALLOC(copy);
  return copy;
}

}  // namespace

// The comparison is one-sided: nodes are taken from the walk of the first subtree, so a value that
// exists only under secondPath is not noticed.
VmdbResult Vmdb_CompareSubtree(VmdbCtx *first, VmdbCtx *second, const char *firstPath,
                               const char *secondPath) {
  return CompareOrCopy(first, second, firstPath, secondPath, false);
}

// Writes values over the target without clearing it first; target nodes that the walk of the
// source does not produce stay as they were. Values that are already equal are not set again.
VmdbResult Vmdb_CopySubtree(VmdbCtx *source, VmdbCtx *target, const char *sourcePath,
                            const char *targetPath) {
  VmdbResult ret = CompareOrCopy(source, target, sourcePath, targetPath, true);
  return ret < 0 ? ret : VMDB_S_OK;
}

// Success does not imply a text: *text stays null when the type is missing or unknown, or the
// choice has no entry. A non-null text belongs to the caller.
VmdbResult Vmdb_GetChoiceText(VmdbCtx *ctx, char **text) {
  *text = nullptr;
  int32_t choice = 0;
  VmdbResult ret = Vmdb_GetInt(ctx, "input/choice", &choice);
  if (ret < 0) return ret;
  char *choiceType = nullptr;
  ret = Vmdb_GetAlloc(ctx, nullptr, "choiceType", &choiceType);
  if (ret < 0) return ret;
  // A negative choice has to be turned away here, because further down it would index the texts
  // array.
  if (choiceType == nullptr || choice < 0) {
    free(choiceType);
    return VMDB_S_OK;
  }

  if (strcasecmp(choiceType, "custom") == 0) {
    free(choiceType);
    char element[VMDB_PATH_BUF_SIZE];
    // Starting at the pattern itself makes the first step yield the first element. The buffer is
    // both input and output of each step, so it also holds the loop's position.
    strcpy(element, "choiceType/custom/choice/#");
    for (;;) {
      ret = Vmdb_ChildNext(ctx, element, element);
      if (ret < 0) return ret;
      if (ret == VMDB_S_FALSE) break;
      // Element paths end in '/', so the field name is appended as it is.
      std::string idPath = std::string(element) + "id";
      int32_t id = 0;
      ret = Vmdb_GetInt(ctx, idPath.c_str(), &id);
      if (ret < 0) return ret;
      if (id == choice) {
        std::string textPath = std::string(element) + "text";
        ret = Vmdb_GetAlloc(ctx, nullptr, textPath.c_str(), text);
        return ret < 0 ? ret : VMDB_S_OK;
      }
    }
    *text = CopyText("Cancel");
    // No element carries the chosen id, so the answer reads "Cancel" instead of staying empty.
    return VMDB_S_OK;
  }

  for (const ChoiceRow &row : kChoiceTexts) {
    if (strcasecmp(row.type, choiceType) != 0) continue;
    // Rows hold two texts, so only 0 and 1 may index them. For "yesNo", choice 1 gives "No"; for
    // "ok", choice 1 meets nullptr and *text stays null.
    if (choice <= 1 && row.texts[choice] != nullptr) *text = CopyText(row.texts[choice]);
    break;
  }
  free(choiceType);
  return VMDB_S_OK;
}

// Tests for an exact match once the indices are stripped, so a path below schemaPath does not
// match. Both paths have to end in '/', and bad input gives false, not an error.
bool Vmdb_PathIsOfSchemaPath(VmdbCtx *ctx, const char *path, const char *schemaPath) {
  if (path == nullptr || schemaPath == nullptr) return false;
  size_t sl = strlen(schemaPath);
  if (sl == 0 || schemaPath[sl - 1] != '/') return false;
  size_t pl = strlen(path);
  // An empty path is accepted only with a context, where it stands for the current path.
  if (pl == 0 ? ctx == nullptr : path[pl - 1] != '/') return false;
  char resolved[VMDB_PATH_BUF_SIZE];
  if (ctx != nullptr) {
    if (Vmdb_ResolvePath(ctx, path, resolved) < 0) return false;
  } else {
    // Without a context the path is used literally, with no links followed; the length is checked
    // before the copy into the fixed buffer.
    if (pl > VMDB_PATH_MAX) return false;
    memcpy(resolved, path, pl + 1);
  }
  char stripped[VMDB_PATH_BUF_SIZE];
  const char *s = VmdbPathStripIndices(resolved, stripped);
  return s != nullptr && strcmp(s, schemaPath) == 0;
}

// A path is usable when it resolves and has a schema node; a link node must also hold a value of
// its own. The path has to be empty or end in '/'.
bool Vmdb_PathIsUsable(VmdbCtx *ctx, const char *path) {
  if (path == nullptr) return false;
  size_t pl = strlen(path);
  if (pl > 0 && path[pl - 1] != '/') return false;
  char resolved[VMDB_PATH_BUF_SIZE];
  if (Vmdb_ResolvePath(ctx, path, resolved) < 0) return false;
  VmdbSchemaNodeInfo info{};
  VmdbResult ret = VmdbDb_GetSchemaInfo(VmdbCtx_GetDb(ctx), resolved, &info);
  if (ret < 0) return false;
  int type = info.type;
  VmdbDb_FreeSchemaInfo(VmdbCtx_GetDb(ctx), &info);
  if (type != VMDB_TYPE_XREF) return true;
  char value[VMDB_PATH_BUF_SIZE];
  ret = Vmdb_Get(ctx, resolved, value, sizeof value);
  // An unset link reads as VMDB_S_FALSE even if its schema gives a default, so it counts as
  // unusable.
  return ret == VMDB_S_OK;
}

/*
 * The tree and schema dump.
 */

namespace {

const char *TypeLabel(int type) {
  switch (type) {
    case VMDB_TYPE_STRING: return "STR";
    case VMDB_TYPE_INT: return "INT";
    case VMDB_TYPE_BOOL: return "BOOL";
    case VMDB_TYPE_ENUM: return "ENUM";
    case VMDB_TYPE_XREF: return "XREF";
    case VMDB_TYPE_ONEOF: return "ONEOF";
    default: return "<Unknown>";
  }
}

// Only the low three bits choose the bracket. Protection 9, for example, gives 9 & 7 = 1 and
// prints as "()".
void Brackets(int protection, char *open, char *close) {
  switch (protection & 7) {
    case 1: *open = '('; *close = ')'; break;
    case 7: *open = '['; *close = ']'; break;
    default: *open = '<'; *close = '>'; break;
  }
}

// Last component without its slash: "/a/b/" gives "b", and the root "/" gives an empty string.
std::string LeafOf(const char *path) {
  size_t len = strlen(path);
  if (len > 0 && path[len - 1] == '/') len--;
  size_t start = len;
  while (start > 0 && path[start - 1] != '/') start--;
  return std::string(path + start, len - start);
}

bool IsPatternPath(const char *path) {
  return VmdbPathHasSuffix("/#/", path) || VmdbPathHasSuffix("/##/", path);
}

struct Printer {
  VmdbCtx *ctx;
  bool schema;
  FILE *out;
};

// Children of an absolute path in schema order (locked stepping).
std::vector<std::string> SchemaChildren(VmdbCtx *ctx, const char *path) {
  std::vector<std::string> children;
  char child[VMDB_PATH_BUF_SIZE];
  VmdbCtxLock(ctx);
  // Stepping stops at the first result other than VMDB_S_OK, so an error ends the list early and
  // what was gathered is still returned.
  VmdbResult ret = VmdbCtxChildFirstAbs(ctx, path, child);
  while (ret == VMDB_S_OK) {
    children.emplace_back(child);
    // Past an array's pattern come its elements, not declared children.
    if (IsPatternPath(child)) break;
    ret = VmdbCtxChildNextAbs(ctx, child, child);
  }
  VmdbCtxUnlock(ctx);
  return children;
}

// Collects the elements that follow an array's pattern. The list is complete before anything is
// printed, so the lock taken here is not held during output.
std::vector<std::string> Elements(VmdbCtx *ctx, const char *pattern) {
  std::vector<std::string> elements;
  char element[VMDB_PATH_BUF_SIZE];
  strcpy(element, pattern);
  VmdbCtxLock(ctx);
  while (VmdbCtxChildNextAbs(ctx, element, element) == VMDB_S_OK) elements.emplace_back(element);
  VmdbCtxUnlock(ctx);
  return elements;
}

// Builds the ", value" part of a line, masking secrets through VmdbLogValue. The value must not be
// null, since some cases compare it directly. An integer default of 0 is left out of the schema
// dump.
std::string ValueText(const Printer &p, const char *path, int type, const char *value) {
  char masked[VMDB_LOG_TEXT_SIZE];
  const char *v = VmdbLogValue(path, value, masked, sizeof masked);
  switch (type) {
    case VMDB_TYPE_STRING: return std::string(", \"") + v + "\"";
    case VMDB_TYPE_INT:
      if (p.schema && strcmp(value, "0") == 0) return "";
      return std::string(", ") + v;
    case VMDB_TYPE_ENUM:
    case VMDB_TYPE_XREF:
    case VMDB_TYPE_ONEOF: return std::string(", ") + v;
    case VMDB_TYPE_BOOL: return strcmp(value, "0") == 0 ? ", false" : ", true";
    default: return "<unknown type>)";
  }
}

void PrintNode(const Printer &p, const char *path, int level, int depth);

// The numbers are tree level and print depth, and the indent is two spaces per depth. Level 3 at
// depth 2 prints "(03/02)", four spaces and the text, then " {" or ";".
void PrintLine(const Printer &p, int level, int depth, const std::string &text, bool open) {
  fprintf(p.out, "(%02d/%02d)%*s%s%s", level, depth, depth * 2, "", text.c_str(),
          open ? " {\n" : ";\n");
}

// Prints one node and recurses into its children. A failed schema lookup becomes the node's text,
// and its children are still gathered and printed.
void PrintNode(const Printer &p, const char *path, int level, int depth) {
  VmdbDb *db = VmdbCtx_GetDb(p.ctx);
  char resolved[VMDB_PATH_BUF_SIZE];
  VmdbResult ret = Vmdb_ResolvePath(p.ctx, path, resolved);
  if (ret < 0) {
    fprintf(p.out, "error = %d\n", ret);
    return;
  }
  std::string leaf = LeafOf(resolved);
  VmdbSchemaNodeInfo info{};
  ret = VmdbDb_GetSchemaInfo(db, resolved, &info);
  std::string text;
  int type = VMDB_TYPE_NONE;
  char open;
  char close;
  if (ret < 0) {
    text = "(" + leaf + ":error=" + std::to_string(ret) + "[" + Vmdb_ErrorText(ret) + "])";
  } else {
    type = info.type;
  }

  // What the node descends into.
  std::vector<std::string> children;
  // In the schema dump a pattern's contents sit one tree level deeper than
  // they are printed.
  int childLevel = level + 1;
  std::vector<std::string> declared = SchemaChildren(p.ctx, resolved);
  if (p.schema) {
    for (const std::string &c : declared) {
      if (IsPatternPath(c.c_str())) {
        // The pattern has no line of its own: its contents stand in its place.
        std::vector<std::string> inner = SchemaChildren(p.ctx, c.c_str());
        children.insert(children.end(), inner.begin(), inner.end());
        // Skipping the pattern's own line makes level and depth diverge: an array at level 1,
        // depth 1 prints its contents at level 3, depth 2.
        childLevel = level + 2;
      } else {
        children.push_back(c);
      }
    }
  } else if (type == VMDB_TYPE_ONEOF) {
    char value[VMDB_PATH_BUF_SIZE];
    if (Vmdb_Get(p.ctx, resolved, value, sizeof value) >= 0 && value[0] != '\0') {
      // Only the chosen branch is shown. With the node "/dev/" holding "usb", the one child kept
      // is "/dev/usb/"; an empty or failed read leaves the node without children.
      std::string selected = std::string(resolved) + value + "/";
      for (const std::string &c : declared) {
        if (c == selected) children.push_back(c);
      }
    }
  } else {
    for (const std::string &c : declared) {
      if (IsPatternPath(c.c_str())) {
        // The elements take the pattern's place in the list, so declared order is kept around
        // them.
        std::vector<std::string> elements = Elements(p.ctx, c.c_str());
        children.insert(children.end(), elements.begin(), elements.end());
      } else {
        children.push_back(c);
      }
    }
  }

  if (ret >= 0 && type != VMDB_TYPE_NONE) {
    Brackets(info.protection, &open, &close);
    text = std::string(1, open) + leaf + ", " + TypeLabel(type);
    if (p.schema) {
      if (type == VMDB_TYPE_ENUM) {
        text += ":{";
        for (int i = 0; i < info.enumCount; ++i) {
          if (i > 0) text += ", ";
          text += info.enumValues[i];
        }
        text += "}";
      } else if (type == VMDB_TYPE_XREF && info.linkTarget != nullptr) {
        text += std::string(":") + info.linkTarget;
      }
      if (info.defaultValue != nullptr) {
        text += ValueText(p, resolved, type, info.defaultValue);
      }
    } else {
      // A value that does not fit this buffer is not shortened: the read fails and the line shows
      // the error in place of the value.
      char value[128];
      VmdbResult vr = Vmdb_Get(p.ctx, resolved, value, sizeof value);
      if (vr < 0) {
        text += ", error=" + std::to_string(vr) + "[" + Vmdb_ErrorText(vr) + "]";
      } else {
        text += ValueText(p, resolved, type, value);
      }
    }
    text += close;
  } else if (ret >= 0) {
    if (!declared.empty() && VmdbPathLeafIsIndex(declared[0].c_str())) {
      // An array: the name, a '/' and its pattern, in the pattern's brackets.
      VmdbSchemaNodeInfo child{};
      int prot = info.protection;
      if (VmdbDb_GetSchemaInfo(db, declared[0].c_str(), &child) == VMDB_S_OK) {
        prot = child.protection;
        VmdbDb_FreeSchemaInfo(db, &child);
      }
      Brackets(prot, &open, &close);
      // "##" is tested for explicitly because both kinds of pattern begin with '#'.
      std::string pattern = LeafOf(declared[0].c_str()).rfind("##", 0) == 0 ? "##" : "#";
      text = std::string(1, open) + leaf + "/" + pattern + close;
    } else {
      Brackets(info.protection, &open, &close);
      text = std::string(1, open) + leaf + close;
    }
  }
  // The enum values, link target and default used above belong to info, so it is freed only after
  // the text is built, and only if the lookup filled it.
  if (ret >= 0) VmdbDb_FreeSchemaInfo(db, &info);

  PrintLine(p, level, depth, text, !children.empty());
  if (children.empty()) return;
  for (const std::string &c : children) PrintNode(p, c.c_str(), childLevel, depth + 1);
  fprintf(p.out, "(%02d/%02d)%*s}\n", level, depth, depth * 2, "");
}

}  // namespace

// Moves the context's current path to "/" and leaves it there, so a relative path is taken from
// the root and the caller finds its current path changed.
void Vmdb_PrintTree(VmdbCtx *ctx, const char *path, int schema) {
  Vmdb_SetCurrentPath(ctx, "/");
  Printer p{ctx, schema != 0, stdout};
  fputs(schema ? "====================VMDB=SCHEMA=BEGIN======================\n"
               : "=======================VMDB=BEGIN==========================\n",
        p.out);
  char start[VMDB_PATH_BUF_SIZE];
  VmdbResult ret = Vmdb_ResolvePath(ctx, path, start);
  if (ret < 0) {
    fprintf(p.out, "error = %d\n", ret);
  } else {
    PrintNode(p, start, 0, 0);
  }
  fputs("========================VMDB=END===========================\n", p.out);
  fflush(p.out);
}
