#include "base/curl_lazy.h"

#include <dlfcn.h>

#include <mutex>

namespace brinvel::curl_lazy {

namespace {

// The library's ABI name, unchanged since libcurl 7.16.
constexpr const char* kLibcurl = "libcurl.so.4";

struct Loaded {
  Api api{};
  bool ok = false;
  std::string why;
};

template <class F>
bool take(void* lib, const char* name, F& out, std::string& why) {
  out = reinterpret_cast<F>(::dlsym(lib, name));
  if (!out && why.empty()) why = std::string("libcurl could not be loaded: it has no ") + name;
  return out != nullptr;
}

Loaded load() {
  Loaded l;
  // Kept loaded for the life of the process: transfers and their pools outlive any caller.
  void* lib = ::dlopen(kLibcurl, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* e = ::dlerror();
    l.why = std::string("libcurl could not be loaded: ") + (e ? e : kLibcurl);
    return l;
  }
  auto& a = l.api;
  bool all = true;
  all &= take(lib, "curl_easy_init", a.easy_init, l.why);
  all &= take(lib, "curl_easy_setopt", a.easy_setopt, l.why);
  all &= take(lib, "curl_easy_perform", a.easy_perform, l.why);
  all &= take(lib, "curl_easy_getinfo", a.easy_getinfo, l.why);
  all &= take(lib, "curl_easy_cleanup", a.easy_cleanup, l.why);
  all &= take(lib, "curl_easy_reset", a.easy_reset, l.why);
  all &= take(lib, "curl_easy_strerror", a.easy_strerror, l.why);
  all &= take(lib, "curl_slist_append", a.slist_append, l.why);
  all &= take(lib, "curl_slist_free_all", a.slist_free_all, l.why);
  all &= take(lib, "curl_free", a.free, l.why);
  all &= take(lib, "curl_url", a.url, l.why);
  all &= take(lib, "curl_url_cleanup", a.url_cleanup, l.why);
  all &= take(lib, "curl_url_set", a.url_set, l.why);
  all &= take(lib, "curl_url_get", a.url_get, l.why);
  all &= take(lib, "curl_multi_init", a.multi_init, l.why);
  all &= take(lib, "curl_multi_add_handle", a.multi_add_handle, l.why);
  all &= take(lib, "curl_multi_remove_handle", a.multi_remove_handle, l.why);
  all &= take(lib, "curl_multi_perform", a.multi_perform, l.why);
  all &= take(lib, "curl_multi_poll", a.multi_poll, l.why);
  all &= take(lib, "curl_multi_info_read", a.multi_info_read, l.why);
  all &= take(lib, "curl_multi_cleanup", a.multi_cleanup, l.why);
  decltype(&::curl_global_init) global_init = nullptr;
  all &= take(lib, "curl_global_init", global_init, l.why);
  if (!all) return l;
  if (CURLcode rc = global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    l.why = std::string("libcurl could not be set up: ") + a.easy_strerror(rc);
    return l;
  }
  l.ok = true;
  return l;
}

}  // namespace

const Api* api(std::string* why) {
  static const Loaded loaded = load();
  if (!loaded.ok) {
    if (why) *why = loaded.why;
    return nullptr;
  }
  return &loaded.api;
}

}  // namespace brinvel::curl_lazy
