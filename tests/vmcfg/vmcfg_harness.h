// What the configuration driver suites share: the virtual machine's schema
// with the value tree at its real mount point, and a configuration held by
// each of the two accessors (a Dictionary read from a file, and the
// IPC-semantics double over a running configuration read from the same
// file).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/dictionary.h"
#include "support/tempdir.h"
#include "support/vmcfg_fixture.h"
#include "support/vmcfg_ops_double.h"
#include "vmcfg/vmdbvmcfgdrv.h"
#include "vmdbschema/vmdbschema.h"
#include "vmdbschema/vmschema.h"

inline VmdbResult DeclareVmSchema(VmdbDb *db) {
  VmdbSchemaFn roots[] = {VmSchema_DeclareRoot};
  return VmdbSchema_DeclareRoots(db, roots, 1);
}

constexpr const char *kValRoot = "/vm/#t/ork/cfgState/val/";
constexpr const char *kCfgPath = "/vms/test/test.vmx";

// One configuration behind one accessor.
class CfgUnderTest {
 public:
  virtual ~CfgUnderTest() = default;
  virtual const VmdbVmCfgOps *Ops() = 0;
  // The key's text after the write ("<absent>" when the configuration does
  // not hold it).
  virtual std::string Key(const std::string &key) = 0;
  // Makes the write's sets part of the configuration (the IPC double's
  // peer takes its changes; the Dictionary holds them already).
  virtual void Settle() {}
  virtual const char *Name() const = 0;
};

class DictCfg : public CfgUnderTest {
 public:
  explicit DictCfg(const std::string &text) {
    path_ = dir_.Write("cfg.vmx", text);
    if (!text.empty()) {
      EXPECT_TRUE(Dictionary_ReadFile(dict_, path_.c_str(), DICT_LEVEL_PREFFILE));
    }
    VmdbVmCfg_DictOpsInit(&ops_, dict_);
  }
  ~DictCfg() override { Dictionary_Destroy(dict_); }
  const VmdbVmCfgOps *Ops() override { return &ops_; }
  std::string Key(const std::string &key) override {
    if (Dictionary_IsDefaulted(dict_, key.c_str())) return "<absent>";
    const char *t = Dictionary_GetText(dict_, key.c_str());
    return t != nullptr ? t : "<null>";
  }
  // The file as the Dictionary writes it back.
  std::string Written() {
    std::string out = dir_.Path("out.vmx");
    EXPECT_TRUE(Dictionary_WriteFile(dict_, out.c_str()));
    return ReadFileBytes(out);
  }
  const char *Name() const override { return "dictionary"; }
  Dictionary *dict() { return dict_; }

 private:
  TempDir dir_;
  std::string path_;
  Dictionary *dict_ = Dictionary_Create();
  VmdbVmCfgOps ops_{};
};

class IpcCfg : public CfgUnderTest {
 public:
  explicit IpcCfg(const std::string &text) {
    std::string path = dir_.Write("running.vmx", text);
    if (!text.empty()) {
      EXPECT_TRUE(Dictionary_ReadFile(ipc.running, path.c_str(), DICT_LEVEL_PREFFILE));
    }
  }
  const VmdbVmCfgOps *Ops() override { return &ipc.ops; }
  std::string Key(const std::string &key) override {
    if (Dictionary_IsDefaulted(ipc.running, key.c_str())) return "<absent>";
    const char *t = Dictionary_GetText(ipc.running, key.c_str());
    return t != nullptr ? t : "<null>";
  }
  void Settle() override { ipc.Apply(); }
  const char *Name() const override { return "ipc"; }
  VmCfgIpcOpsDouble ipc;

 private:
  TempDir dir_;
};

// Both accessors over the same text, one after the other.
inline std::vector<std::unique_ptr<CfgUnderTest>> BothCfgs(const std::string &text) {
  std::vector<std::unique_ptr<CfgUnderTest>> v;
  v.emplace_back(new DictCfg(text));
  v.emplace_back(new IpcCfg(text));
  return v;
}

// Set changes as "path=value" lines relative to the value root (unsets as
// "-path"), in delivery order.
inline std::vector<std::string> ChangeLines(VmCfgDb &db) {
  std::vector<std::string> lines;
  for (const VmdbChange &c : db.Changes()) {
    std::string rel = c.path.compare(0, db.root.size(), db.root) == 0 ? c.path.substr(db.root.size())
                                                                      : c.path;
    lines.push_back(c.op == VMDB_OP_UNSET ? "-" + rel : rel + "=" + c.value);
  }
  return lines;
}
