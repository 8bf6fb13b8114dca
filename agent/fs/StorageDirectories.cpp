/*
 * Opens name1\name2[\subPath] below the application-data folders and creates missing parts on the
 * way. Both storage openers take a start directory, ask it for its special folders and pass these
 * to openTree, which goes down one level at a time with ensureDirectory and open_dir. The union
 * form also probes the machine-wide tree with isWritableDirectory to settle the order of the
 * members. When this yields nothing and no object was given, a data folder beside the executable
 * serves instead.
 */
#include "agent/fs/StorageDirectories.h"

#include "agent/core/MessageCatalogue.h"
#include "agent/core/String.h"
#include "agent/core/Trace.h"
#include "agent/fs/DirectoryEntries.h"
#include "agent/fs/FileInterfaces.h"
#include "agent/fs/UnionDirectory.h"
#include "agent/fs/Win32Directory.h"

#include <memory>

namespace Processor {

namespace {

StorageRoots roots;

constexpr uint16_t kFacility = 1;

void traceCannotOpen(const char16_t* what) {
  String pattern = catalogueText(786);
  trace(4, kFacility, 102, pattern.getTerminatedBuffer(), String(what ? what : u""));
}

// base\name1\name2[\subPath], creating what is missing when asked.
i_dir* openTree(i_dir* base, const char16_t* name1, const char16_t* name2, const char16_t* subPath, bool create,
                const security_source* attributes) {
  // Checked even when nothing is to be created: a base without the o_dir interface gives null at
  // once.
  if (!dynamic_cast<o_dir*>(base)) {
    traceCannotOpen(base->path());
    return nullptr;
  }
  // The result is ignored because open_dir decides: a directory that cannot be made but is already
  // there still serves.
  if (create) ensureDirectory(base, name1, nullptr);
  std::unique_ptr<i_dir> first(base->open_dir(name1));
  if (!first) {
    traceCannotOpen(name1);
    return nullptr;
  }
  if (create) ensureDirectory(first.get(), name2, nullptr);
  if (!subPath || !*subPath) return first->open_dir(name2);
  std::unique_ptr<i_dir> second(first->open_dir(name2));
  if (!second) {
    traceCannotOpen(name2);
    return nullptr;
  }
  // The caller's attributes go to the last level alone; name1 and name2 are made with null.
  if (create) ensureDirectory(second.get(), subPath, attributes);
  return second->open_dir(subPath);
}

i_dir* fallback(const char16_t* subPath) {
  std::unique_ptr<i_dir> module(openModuleDir());
  if (!module) {
    traceCannotOpen(u"");
    return nullptr;
  }
  ensureDirectory(module.get(), u"data", nullptr);
  std::unique_ptr<i_dir> data(module->open_dir(u"data"));
  if (!data) {
    traceCannotOpen(module->path());
    return nullptr;
  }
  if (!subPath || !*subPath) return data.release();
  ensureDirectory(data.get(), subPath, nullptr);
  i_dir* sub = data->open_dir(subPath);
  if (!sub) traceCannotOpen(module->path());
  return sub;
}

i_dir* startDirectory(void* object) {
  if (object) return object_dir(object);
  if (roots.currentDirectory) return roots.currentDirectory();
  win32_dir* current = current_dir();
  if (!current) return nullptr;
  i_dir* d = current->open_dir(u".");
  current->resetError();
  return d;
}

} // namespace

void setStorageRoots(const StorageRoots& r) { roots = r; }

i_dir* openModuleDir() {
  if (roots.moduleDirectory) return roots.moduleDirectory();
  win32_dir* current = current_dir();
  const char16_t* executable = module_path();
  if (!current || !executable || !*executable) return nullptr;
  const char16_t* rest = executable;
  i_dir* d = current->open_parent(&rest);
  current->resetError();
  return d;
}

bool ensureDirectory(i_dir* parent, const char16_t* name, const security_source* attributes) {
  auto* out = dynamic_cast<o_dir*>(parent);
  if (!out) return false;
  out->make_dir(name, attributes);
  // make_dir returns nothing, so the outcome is read from the parent's error, which is cleared by
  // the same call.
  Common::Error e = parent->resetError();
  if (e.empty() || e.code() == 0 || e.code() == kFsAlreadyExists) return true;
  // Made meanwhile, or made before with an answer that is not "exists".
  std::unique_ptr<i_dir> there(parent->open_dir(name));
  parent->resetError();
  if (there) return true;
  String pattern = catalogueText(682);
  trace(3, kFacility, 103, pattern.getTerminatedBuffer(), name, parent->path(), e);
  return false;
}

bool isWritableDirectory(i_dir* dir) {
  rio_dir* rw = rio_view(dir);
  if (!rw) return false;
  String guid;
  if (createGuidString(guid) == 0 && guid.isEmpty()) return false;
  std::u16string name(guid.getTerminatedBuffer());
  std::unique_ptr<rio_file> probe(rw->create_rw(name.c_str(), false, nullptr));
  bool made = probe && rw->succeeded();
  // The probe is closed before it is removed. A file that can be made but not removed counts as
  // not writable.
  probe.reset();
  if (made) {
    rw->remove_file(name.c_str());
    made = rw->succeeded();
  }
  rw->resetError();
  return made;
}

i_dir* openStorageUnionDir(void* object, const char16_t* name1, const char16_t* name2, const char16_t* subPath,
                           const security_source* attributes) {
  std::unique_ptr<i_dir> start(startDirectory(object));
  if (start) {
    std::unique_ptr<i_dir> common(start->open_special(kEntryCommonAppData));
    std::unique_ptr<i_dir> user(start->open_special(kEntryAppData));
    if (common && user && common->relation(user.get()) != 0) {
      std::unique_ptr<i_dir> commonTree(openTree(common.get(), name1, name2, subPath, true, attributes));
      bool commonWritable = commonTree && isWritableDirectory(commonTree.get());
      // The user tree is created only when the common one cannot be written; otherwise it joins
      // only if it already exists.
      std::unique_ptr<i_dir> userTree(openTree(user.get(), name1, name2, subPath, !commonWritable, attributes));
      auto* list = new dir_list;
      auto add = [list](std::unique_ptr<i_dir>& tree) {
        rio_dir* rw = rio_view(tree.get());
        if (rw && list->append(rw)) tree.release();
      };
      // Order matters, since the union creates in its first member. A writable common tree gives
      // common, user; one that is not writable gives user, common. A tree the list has taken is
      // released from its pointer, so the last call does not add it twice.
      if (commonWritable) add(commonTree);
      add(userTree);
      add(commonTree);
      if (list->first()) {
        auto* joined = new list_union_dir(list, nullptr, nullptr);
        return joined;
      }
      // No union holds the list here, so one reference is taken and dropped to let it go.
      list->add_ref();
      list->release();
    } else if (common) {
      if (i_dir* tree = openTree(common.get(), name1, name2, subPath, true, attributes)) return tree;
    }
  }
  // A caller that passed an object gets null rather than the fallback, which does not use name1
  // and name2.
  if (object) return nullptr;
  return fallback(subPath);
}

i_dir* openStorageDir(void* object, const char16_t* name1, const char16_t* name2, const char16_t* subPath,
                      const security_source* attributes) {
  std::unique_ptr<i_dir> start(startDirectory(object));
  if (start) {
    std::unique_ptr<i_dir> user(start->open_special(kEntryAppData));
    if (user) {
      if (i_dir* tree = openTree(user.get(), name1, name2, subPath, true, attributes)) return tree;
    }
  }
  if (object) return nullptr;
  return fallback(subPath);
}

} // namespace Processor
