/*
 * Loads the one subject module, numbers modules, and answers the calls by which they publish and
 * find interface tables. A module gets the registration table from getInterface(), stores its own
 * tables with registerInterface(), and fetches others through resolveImport(), which searches both
 * the host's tables and the registered ones. The C entries forward to the manager of the current
 * Host. One mutex guards the state and is released before a call is recorded; cues can override
 * the answers of all these calls but resolveImport().
 */
#include "qdhost/module_manager.h"

#include <dlfcn.h>

#include <cstring>
#include <tuple>

#include "placeholders.h"
#include "qdhost/host.h"
#include "qdhost/imports.h"
#include "record.h"

namespace qdhost {
namespace {

ModuleManager& manager() { return Host::current().modules(); }

QdStatus cGetInterface(uint32_t moduleHandle, const QdVersionRecord* version, uint32_t* outValue,
                       void** outInterface) {
  return manager().getInterface(moduleHandle, version, outValue, outInterface);
}
QdStatus cRegisterInterface(uint32_t moduleHandle, QdGuid guid, uint16_t version, uint16_t size,
                            const void* table) {
  return manager().registerInterface(moduleHandle, guid, version, size, table);
}
QdStatus cResolveImport(uint32_t zero, QdGuid guid, uint16_t version, const void** slot) {
  return manager().resolveImport(zero, guid, version, slot);
}
QdStatus cDeclareExport(uint32_t moduleHandle, QdGuid guid, uint16_t version, uint32_t last) {
  return manager().declareExport(moduleHandle, guid, version, last);
}

}  // namespace

using detail::addressOf;
using detail::recordCall;

// Gives the GUID-keyed maps a strict order: the three numbers first, then the trailing bytes. The
// fields are compared one by one, so padding in the struct cannot matter.
bool ModuleManager::GuidLess::operator()(const QdGuid& a, const QdGuid& b) const {
  return std::tie(a.data1, a.data2, a.data3) < std::tie(b.data1, b.data2, b.data3) ||
         (std::tie(a.data1, a.data2, a.data3) == std::tie(b.data1, b.data2, b.data3) &&
          std::memcmp(a.data4, b.data4, sizeof a.data4) < 0);
}

ModuleManager::ModuleManager() {
  bootstrap_.getInterface = cGetInterface;
  detail::fillPlaceholders(bootstrap_, detail::TableId::Bootstrap);
  registration_.registerInterface = cRegisterInterface;
  detail::fillPlaceholders(registration_, detail::TableId::Registration);
  resolver_.resolveImport = cResolveImport;
  detail::fillPlaceholders(resolver_, detail::TableId::Resolver);
  lister_.declareExport = cDeclareExport;
  detail::fillPlaceholders(lister_, detail::TableId::Lister);
}

ModuleManager::~ModuleManager() { unload(); }

bool ModuleManager::load(const std::string& path, const std::string& name, std::string* error) {
  const auto fail = [&](std::string reason) {
    if (error) *error = std::move(reason);
    return false;
  };
  // An early test that avoids running a library's initialisers for nothing; use() makes the
  // binding one.
  if (hasSubject()) return fail("a module is already loaded");
  // RTLD_NOW reports unresolved symbols here instead of at a first call, and RTLD_LOCAL keeps the
  // module's symbols from being used to resolve later libraries.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* why = dlerror();
    // dlerror() may return null, which must not be turned into a string.
    return fail("cannot load module " + path + ": " + (why ? why : "unknown reason"));
  }
  auto modMain = reinterpret_cast<QdModMainFn>(dlsym(library, "modMain"));
  auto modverQuery = reinterpret_cast<QdModverQueryFn>(dlsym(library, "modverQuery"));
  if (!modMain || !modverQuery) {
    dlclose(library);
    // Names one missing symbol; if both are absent, that is modMain.
    return fail("module " + path + " does not export " + (modMain ? "modverQuery" : "modMain"));
  }
  // Another thread may have taken the place since the first test. use() tests and claims it under
  // a single lock, and the loser closes its library again.
  if (!use(modMain, modverQuery, name)) {
    dlclose(library);
    return fail("a module is already loaded");
  }
  std::lock_guard lock(mutex_);
  // Stored only once the module is accepted, so unload() closes no library that was turned away.
  library_ = library;
  return true;
}

bool ModuleManager::use(QdModMainFn modMain, QdModverQueryFn modverQuery, const std::string& name) {
  std::lock_guard lock(mutex_);
  if (subjectId_ != 0) return false;
  // Subject and added modules draw from the same counter, so their ids do not collide. A
  // subjectId_ of 0 stands for "none yet".
  subjectId_ = nextId_++;
  names_[subjectId_] = name;
  // With an empty name, getInterface() later takes the name from the module's version record.
  subjectNamed_ = !name.empty();
  modMain_ = modMain;
  modverQuery_ = modverQuery;
  return true;
}

// The swap leaves null behind, so a second call, such as the one from the destructor, does
// nothing. The subject's id stays set, so a further load() is still refused.
void ModuleManager::unload() {
  void* library = nullptr;
  {
    std::lock_guard lock(mutex_);
    std::swap(library, library_);
  }
  // Closed outside the lock, because the library's finalisers may call back into this manager and
  // would block on the mutex.
  if (library) dlclose(library);
}

bool ModuleManager::hasSubject() const {
  std::lock_guard lock(mutex_);
  return subjectId_ != 0;
}

std::uint32_t ModuleManager::subjectId() const {
  std::lock_guard lock(mutex_);
  return subjectId_;
}

QdModMainFn ModuleManager::modMain() const {
  std::lock_guard lock(mutex_);
  return modMain_;
}

QdModverQueryFn ModuleManager::modverQuery() const {
  std::lock_guard lock(mutex_);
  return modverQuery_;
}

// Makes an id that getInterface() and registerInterface() accept, without making the module the
// subject.
std::uint32_t ModuleManager::addModule(const std::string& name) {
  std::lock_guard lock(mutex_);
  const std::uint32_t id = nextId_++;
  names_[id] = name;
  return id;
}

std::optional<std::string> ModuleManager::nameOf(std::uint32_t moduleId) const {
  std::lock_guard lock(mutex_);
  auto it = names_.find(moduleId);
  if (it == names_.end()) return std::nullopt;
  return it->second;
}

// A second table for the same GUID replaces the first. Tables given here are found at version 1
// only.
void ModuleManager::provide(const QdGuid& guid, const void* table) {
  std::lock_guard lock(mutex_);
  provided_[guid] = table;
}

void ModuleManager::refuseImport(const QdGuid& guid, QdStatus answer) {
  std::lock_guard lock(mutex_);
  refused_[guid] = answer != 0 ? answer : 1;  // 0 would claim a slot it never filled
}

void ModuleManager::allowImport(const QdGuid& guid) {
  std::lock_guard lock(mutex_);
  refused_.erase(guid);
}

// The version must match exactly: a table registered as version 2 is not found when 1 is asked
// for.
std::optional<Registration> ModuleManager::find(const QdGuid& guid, std::uint16_t version) const {
  std::lock_guard lock(mutex_);
  for (const Registration& r : registrations_)
    if (qdGuidEqual(r.guid, guid) && r.version == version) return r;
  return std::nullopt;
}

std::vector<Registration> ModuleManager::registrations() const {
  std::lock_guard lock(mutex_);
  return registrations_;
}

std::vector<DeclaredExport> ModuleManager::declaredExports() const {
  std::lock_guard lock(mutex_);
  return declared_;
}

std::optional<QdVersionRecord> ModuleManager::versionRecord(std::uint32_t moduleId) const {
  std::lock_guard lock(mutex_);
  auto it = versionRecords_.find(moduleId);
  if (it == versionRecords_.end()) return std::nullopt;
  return it->second;
}

QdStatus ModuleManager::getInterface(std::uint32_t moduleHandle, const QdVersionRecord* version,
                                     std::uint32_t* outValue, void** outInterface) {
  // The cue advances before the arguments are looked at, so failed calls count too. A scripted 0
  // acts like no script, and the arguments must still be valid to get 0.
  const auto scripted = getInterfaceCue_.next();
  QdStatus answer = 1;
  if (!scripted || *scripted == 0) {
    std::lock_guard lock(mutex_);
    // An unknown handle or a null outInterface leaves the answer at 1 and stores nothing.
    if (names_.count(moduleHandle) && outInterface) {
      if (version) {
        QdVersionRecord copy;
        std::memcpy(&copy, version, sizeof copy);
        versionRecords_[moduleHandle] = copy;
        // Only a subject loaded without a name takes it from the record. strnlen keeps the read
        // inside the field when the name fills it with no terminator.
        if (moduleHandle == subjectId_ && !subjectNamed_)
          names_[moduleHandle].assign(copy.moduleName, strnlen(copy.moduleName, sizeof copy.moduleName));
      }
      *outInterface = const_cast<QdRegistration*>(&registration_);
      answer = 0;
    }
  } else {
    // On a scripted error neither outInterface nor the stored version record is touched.
    answer = static_cast<QdStatus>(*scripted);
  }
  recordCall({"getInterface",
              {moduleHandle, addressOf(version), addressOf(outValue), addressOf(outInterface)},
              {version ? guidText(version->interfaceId) : std::string()},
              answer});
  return answer;
}

QdStatus ModuleManager::registerInterface(std::uint32_t moduleHandle, QdGuid guid,
                                          std::uint16_t version, std::uint16_t size,
                                          const void* table) {
  const auto scripted = registerCue_.next();
  QdStatus answer = 1;
  // Only a scripted 1 suppresses the registration. With a scripted 2 the table is still stored and
  // the caller is told 2.
  if (!(scripted && *scripted == 1)) {
    std::lock_guard lock(mutex_);
    bool taken = false;
    // A GUID and version pair can be registered once, no matter by which module.
    for (const Registration& r : registrations_)
      taken = taken || (qdGuidEqual(r.guid, guid) && r.version == version);
    if (names_.count(moduleHandle) && !taken) {
      registrations_.push_back({moduleHandle, guid, version, size, table});
      answer = 0;
    }
  }
  // Replaces the real outcome, so a scripted 0 reports success even for a duplicate that was not
  // stored.
  if (scripted) answer = static_cast<QdStatus>(*scripted);
  recordCall({"registerInterface", {moduleHandle, version, size, addressOf(table)}, {guidText(guid)},
              answer});
  return answer;
}

QdStatus ModuleManager::resolveImport(std::uint32_t zero, QdGuid guid, std::uint16_t version,
                                      const void** slot) {
  QdStatus answer = 1;
  {
    std::lock_guard lock(mutex_);
    const void* table = nullptr;
    // A refusal is looked up first and hides both the host's tables and the registered ones.
    if (auto refused = refused_.find(guid); refused != refused_.end()) {
      answer = refused->second;
    } else if (auto own = provided_.find(guid); own != provided_.end() && version == 1) {
      // The host's table wins over a registration of the same GUID at version 1. At other versions
      // the search falls through to the registrations.
      table = own->second;
    } else {
      // Needs no break, since registerInterface() lets each pair in only once.
      for (const Registration& r : registrations_)
        if (qdGuidEqual(r.guid, guid) && r.version == version) table = r.table;
    }
    // The answer becomes 0 only together with a filled slot; a null table counts as not found.
    if (table && slot) {
      *slot = table;
      answer = 0;
    }
  }
  recordCall({"resolveImport", {zero, version, addressOf(slot)}, {guidText(guid)}, answer});
  return answer;
}

QdStatus ModuleManager::declareExport(std::uint32_t moduleHandle, QdGuid guid,
                                      std::uint16_t version, std::uint32_t last) {
  const auto scripted = declareCue_.next();
  QdStatus answer = 0;
  // As with registration, only a scripted 1 drops the entry. Repeated declarations are all kept,
  // in the order they arrive.
  if (!(scripted && *scripted == 1)) {
    std::lock_guard lock(mutex_);
    declared_.push_back({moduleHandle, guid, version, last});
  }
  if (scripted) answer = static_cast<QdStatus>(*scripted);
  recordCall({"declareExport", {moduleHandle, version, last}, {guidText(guid)}, answer});
  return answer;
}

}  // namespace qdhost
