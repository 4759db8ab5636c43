// Shared libraries opened at run time, so that a command pays for loading a library only when
// it first needs one. A library, once opened, stays loaded until the process ends.
#pragma once

#include <string>

#include "platform/core/result.h"

namespace tarn::dl {

class Library {
 public:
  // Opens the library by its soname ("libcurl.so.4"); the error carries the loader's reason.
  static Result<Library> Open(const std::string& soname);

  Result<void*> Symbol(const char* name) const;

  // A function of the library with the type F (a function pointer type).
  template <class F>
  Result<F> Function(const char* name) const {
    auto sym = Symbol(name);
    if (!sym) return std::unexpected(sym.error());
    return reinterpret_cast<F>(*sym);
  }

  const std::string& soname() const { return soname_; }

 private:
  Library(void* handle, std::string soname) : handle_(handle), soname_(std::move(soname)) {}

  void* handle_;
  std::string soname_;
};

}  // namespace tarn::dl
