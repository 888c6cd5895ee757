// The module manager: loads the module, hands out module ids, keeps the
// tables modules register and resolves imports.
//
// The module under test (the subject) comes from a shared library (load:
// dlopen with RTLD_NOW | RTLD_LOCAL, then modMain and modverQuery by dlsym)
// or from a linked-in modMain/modverQuery pair (use). Module ids are small
// numbers in the order modules become known, starting at 1: the subject loaded
// first gets 1; addModule names further modules ("Sql Engine" -> 2), which
// exist only as owners of global-pool blocks and entries of the module
// directory.
//
// The four tables handed to a module:
//   - bootstrap (modMain's second argument): getInterface(handle, &version,
//     &out32, &outRegistration) keeps a copy of the version record, fills
//     *outRegistration with the registration table and answers 0; it writes
//     nothing else. An unknown handle answers 1.
//   - registration: registerInterface(handle, guid, version, size, table)
//     keeps the table under (guid, version) with its byte size and the
//     registering module; 0 on success, 1 for an unknown handle or a (guid,
//     version) already registered.
//   - resolver (modResolve's argument): resolveImport(0, guid, version, &slot)
//     fills the slot with the host's own service of that GUID (version 1) or
//     with a registered table of that GUID and version, and answers 0;
//     otherwise 1 and the slot is left alone.
//   - lister (modListExports's argument): declareExport(handle, guid,
//     version, last) is kept and answers 0.
// Each of them records its calls and takes scripted answers (see Cue). For
// registerInterface and declareExport a scripted 1 fails and does nothing
// else, other values are returned after the normal work; for getInterface any
// nonzero scripted value fails and writes nothing. refuseImport makes
// resolveImport refuse one GUID with a given answer.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qdhost/cue.h"
#include "qdmm/module.h"

namespace qdhost {

struct Registration {
  std::uint32_t moduleId = 0;
  QdGuid guid{};
  std::uint16_t version = 0;
  std::uint16_t size = 0;  // byte size the module gave
  const void* table = nullptr;
};

struct DeclaredExport {
  std::uint32_t moduleId = 0;
  QdGuid guid{};
  std::uint16_t version = 0;
  std::uint32_t last = 0;
};

class ModuleManager {
 public:
  ModuleManager();
  ~ModuleManager();
  ModuleManager(const ModuleManager&) = delete;
  ModuleManager& operator=(const ModuleManager&) = delete;

  // --- The subject ------------------------------------------------------

  // Loads the shared library at path. False, with the reason in *error, when
  // it cannot be loaded or lacks modMain or modverQuery, or a subject is
  // already there. name: the module's name in the directory; empty = the
  // name its version record gives at getInterface.
  bool load(const std::string& path, const std::string& name, std::string* error);
  // Takes a linked-in module. False when a subject is already there.
  bool use(QdModMainFn modMain, QdModverQueryFn modverQuery, const std::string& name);
  // dlclose of a loaded subject (nothing for a linked-in one); its id, name
  // and registrations stay known.
  void unload();

  bool hasSubject() const;
  std::uint32_t subjectId() const;  // 0 without a subject
  QdModMainFn modMain() const;
  QdModverQueryFn modverQuery() const;

  // --- Module ids -------------------------------------------------------

  // A further module known by name; answers its id.
  std::uint32_t addModule(const std::string& name);
  std::optional<std::string> nameOf(std::uint32_t moduleId) const;

  // --- Tables handed to modules -----------------------------------------

  const QdBootstrap* bootstrap() const { return &bootstrap_; }
  const QdRegistration* registration() const { return &registration_; }
  const QdResolver* resolver() const { return &resolver_; }
  const QdLister* lister() const { return &lister_; }

  // --- What resolveImport answers ---------------------------------------

  // A host service resolveImport hands out for guid at version 1.
  void provide(const QdGuid& guid, const void* table);
  // resolveImport answers `answer` for guid from now on, leaving the slot
  // alone (an answer of 0 is taken as 1).
  void refuseImport(const QdGuid& guid, QdStatus answer = 1);
  void allowImport(const QdGuid& guid);

  // --- What modules registered and declared -----------------------------

  std::optional<Registration> find(const QdGuid& guid, std::uint16_t version) const;
  std::vector<Registration> registrations() const;
  std::vector<DeclaredExport> declaredExports() const;
  // The version record the module passed to getInterface (a copy).
  std::optional<QdVersionRecord> versionRecord(std::uint32_t moduleId) const;

  Cue& getInterfaceCue() { return getInterfaceCue_; }
  Cue& registerCue() { return registerCue_; }
  Cue& declareCue() { return declareCue_; }

  // --- The operations behind the tables ---------------------------------

  QdStatus getInterface(std::uint32_t moduleHandle, const QdVersionRecord* version,
                        std::uint32_t* outValue, void** outInterface);
  QdStatus registerInterface(std::uint32_t moduleHandle, QdGuid guid, std::uint16_t version,
                             std::uint16_t size, const void* table);
  QdStatus resolveImport(std::uint32_t zero, QdGuid guid, std::uint16_t version, const void** slot);
  QdStatus declareExport(std::uint32_t moduleHandle, QdGuid guid, std::uint16_t version,
                         std::uint32_t last);

 private:
  struct GuidLess {
    bool operator()(const QdGuid& a, const QdGuid& b) const;
  };

  QdBootstrap bootstrap_{};
  QdRegistration registration_{};
  QdResolver resolver_{};
  QdLister lister_{};

  mutable std::mutex mutex_;
  std::uint32_t nextId_ = 1;
  std::map<std::uint32_t, std::string> names_;
  std::uint32_t subjectId_ = 0;
  bool subjectNamed_ = false;  // false: the version record names it
  void* library_ = nullptr;
  QdModMainFn modMain_ = nullptr;
  QdModverQueryFn modverQuery_ = nullptr;

  std::map<QdGuid, const void*, GuidLess> provided_;
  std::map<QdGuid, QdStatus, GuidLess> refused_;
  std::vector<Registration> registrations_;
  std::vector<DeclaredExport> declared_;
  std::map<std::uint32_t, QdVersionRecord> versionRecords_;
  Cue getInterfaceCue_, registerCue_, declareCue_;
};

}  // namespace qdhost
