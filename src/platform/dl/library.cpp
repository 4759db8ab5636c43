#include "platform/dl/library.h"

#include <dlfcn.h>

namespace tarn::dl {
namespace {

std::string LastError() {
  const char* e = dlerror();
  return e ? e : "unknown reason";
}

}  // namespace

Result<Library> Library::Open(const std::string& soname) {
  // RTLD_LOCAL keeps the library's symbols from resolving anything else in the process.
  void* handle = dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return Fail("cannot load " + soname + ": " + LastError());
  return Library(handle, soname);
}

Result<void*> Library::Symbol(const char* name) const {
  dlerror();  // so that the reason reported is this lookup's, not an earlier call's
  void* sym = dlsym(handle_, name);
  if (!sym) return Fail(soname_ + ": missing symbol " + name + ": " + LastError());
  return sym;
}

}  // namespace tarn::dl
