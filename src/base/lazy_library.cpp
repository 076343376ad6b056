#include "base/lazy_library.h"

#include <dlfcn.h>

namespace brinvel {

LazyLibrary::LazyLibrary(const char* soname, const char* what) : what_(what) {
  handle_ = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* e = ::dlerror();
    why_ = what_ + " could not be loaded: " + (e ? e : soname);
  }
}

void* LazyLibrary::find(const char* name) {
  if (!handle_) return nullptr;
  void* symbol = ::dlsym(handle_, name);
  if (!symbol && why_.empty()) why_ = what_ + " could not be loaded: it has no " + name;
  return symbol;
}

}  // namespace brinvel
