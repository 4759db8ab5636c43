// Shared libraries opened at run time, so that a command pays for loading a library only when
// it first needs one. A library, once opened, stays loaded until the process ends.
#pragma once

#include <optional>
#include <string>
#include <utility>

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

 private:
  Library(void* handle, std::string soname) : handle_(handle), soname_(std::move(soname)) {}

  void* handle_;
  std::string soname_;
};

// Fills a table of function pointers from one library in one straight run of Bind calls.
// After the first missing symbol the rest are left alone; result() and missing() name it.
class SymbolBinder {
 public:
  explicit SymbolBinder(const Library& library) : library_(library) {}

  template <class F>
  void Bind(F& slot, const char* name) {
    if (missing_) return;
    auto function = library_.Function<F>(name);
    if (function) {
      slot = *function;
    } else {
      missing_ = std::move(function.error());
      missing_name_ = name;
    }
  }

  // A function a later release renamed: bound by the name this library has, the new one
  // first. When neither is there, the new name is the one reported.
  template <class F>
  void Bind(F& slot, const char* name, const char* older_name) {
    if (missing_) return;
    if (!library_.Symbol(name)) {
      if (auto older = library_.Function<F>(older_name)) {
        slot = *older;
        return;
      }
    }
    Bind(slot, name);  // binds the new name, or records it as the one missing
  }

  Result<void> result() const {
    if (missing_) return std::unexpected(*missing_);
    return {};
  }
  // The first symbol not found, or nullptr: for a message in the caller's own words.
  const char* missing() const { return missing_name_; }

 private:
  const Library& library_;
  std::optional<Error> missing_;
  const char* missing_name_ = nullptr;
};

}  // namespace tarn::dl
