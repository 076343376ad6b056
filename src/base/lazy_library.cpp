/*
 * Opens a shared library at run time and looks up functions in it, keeping the first failure's
 * reason; after a failed open, lookups return null without reaching dlsym.
 */
#include "base/lazy_library.h"

#include <dlfcn.h>

#include "base/library_message.h"

namespace brinvel {

LazyLibrary::LazyLibrary(const char* soname, const char* what) : what_(what) {
  handle_ = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    why_ = what_ + " could not be loaded: " + text::library_message(::dlerror(), soname);
  }
}

void* LazyLibrary::find(const char* name) {
  if (!handle_) return nullptr;
  void* symbol = ::dlsym(handle_, name);
  if (!symbol && !why_) why_ = what_ + " could not be loaded: it has no " + name;
  return symbol;
}

}  // namespace brinvel
