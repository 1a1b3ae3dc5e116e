/*
 * Loads a library by soname and remembers a failed symbol lookup, so callers can do all their
 * lookups and check found() once.
 */
#include "base/runtime_library.h"

#include <dlfcn.h>

namespace zorvin {

Result<runtimeLibrary> runtimeLibrary::load(const std::string& soname) {
  // RTLD_NOW makes unresolved symbols fail here instead of at the first call.
  void* handle = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return makeError("cannot load " + soname + ": " + ::dlerror());
  return runtimeLibrary(handle, soname);
}

void* runtimeLibrary::symbol(const std::string& name) {
  void* address = ::dlsym(handle_, name.c_str());
  if (address == nullptr && missing_.empty()) missing_ = name;
  return address;
}

Status runtimeLibrary::found() const {
  if (missing_.empty()) return success();
  return makeError("cannot load " + soname_ + ": it has no " + missing_);
}

}  // namespace zorvin
