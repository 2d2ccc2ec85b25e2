// The small /vm/ tree that the query and info server fuzz targets search:
// declared and set in a database, and the same tree kept for the query
// reference. Eight elements, so that nested EXISTS reach the visit budget;
// values that try the numeric comparisons' edges.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "vmdb/vmdb.h"
#include "vmdbquery_ref.h"

namespace querytree {

struct SchemaRow {
  const char *path;
  int type;
};

const SchemaRow kSchema[] = {
    {"/vm/", VMDB_TYPE_NONE},          {"/vm/#/", VMDB_TYPE_NONE},
    {"/vm/#/a/", VMDB_TYPE_STRING},    {"/vm/#/name/", VMDB_TYPE_STRING},
    {"/vm/#/disk/", VMDB_TYPE_NONE},   {"/vm/#/disk/#/", VMDB_TYPE_NONE},
    {"/vm/#/disk/#/type/", VMDB_TYPE_STRING},
};

const char *const kValues[][2] = {
    {"/vm/#1/a/", "9"},        {"/vm/#1/name/", "alpha"},  {"/vm/#1/disk/#1/type/", "cdrom"},
    {"/vm/#2/a/", "on"},       {"/vm/#2/disk/#1/type/", "hdd"},
    {"/vm/#2/disk/#2/type/", "cdrom"},
    {"/vm/#3/a/", "-12"},      {"/vm/#3/name/", "gamma"},  {"/vm/#4/name/", "delta"},
    {"/vm/#5/a/", "10"},       {"/vm/#6/a/", " 7x"},       {"/vm/#6/name/", "on"},
    {"/vm/#7/disk/#1/type/", "floppy"},                    {"/vm/#8/a/", "99999999999999999999"},
};

constexpr int kElements = 8;

// Declares and sets the tree through ctx and describes it in tree; false
// when the database refused a step.
inline bool Build(VmdbDb *db, VmdbCtx *ctx, queryref::Tree *tree) {
  tree->schema.insert("/");
  for (const SchemaRow &row : kSchema) {
    tree->schema.insert(row.path);
    VmdbSchemaNodeInfo info{};
    info.protection = VMDB_PROT_ALL;
    info.type = row.type;
    if (VmdbDb_DeclareNew(db, row.path, &info) < 0) return false;
  }
  if (Vmdb_TxBegin(ctx) < 0) return false;
  for (const auto &v : kValues) {
    Vmdb_Set(ctx, v[0], v[1]);
    tree->values[v[0]] = v[1];
  }
  if (Vmdb_TxEnd(ctx, 1) < 0) return false;
  // Elements in key order, as the database lists them.
  for (int i = 1; i <= kElements; i++) {
    std::string element = "#" + std::to_string(i);
    tree->arrays["/vm/"].push_back(element);
    tree->arrays["/vm/" + element + "/disk/"];
  }
  for (const auto &v : tree->values) {
    size_t disk = v.first.find("/disk/");
    if (disk == std::string::npos) continue;
    size_t end = v.first.find('/', disk + 6);
    std::vector<std::string> &list = tree->arrays[v.first.substr(0, disk + 6)];
    std::string element = v.first.substr(disk + 6, end - disk - 6);
    if (std::find(list.begin(), list.end(), element) == list.end()) list.push_back(element);
  }
  return true;
}

}  // namespace querytree
