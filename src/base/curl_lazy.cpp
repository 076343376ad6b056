/*
 * Resolves the libcurl functions by name on the first api() call and then runs libcurl's global
 * set-up. Both happen while one static is initialised, so threads that call at the same time wait
 * for the first and share its outcome. A failure in either step is kept, and later calls get null
 * and the same reason.
 */
#include "base/curl_lazy.h"

#include <mutex>

#include "base/lazy_library.h"

namespace brinvel::curl_lazy {

namespace {

// The library's ABI name, unchanged since libcurl 7.16.
constexpr const char* kLibcurl = "libcurl.so.4";

struct Loaded {
  Api api{};
  bool ok = false;
  std::optional<FailureText> why;
};

Loaded load() {
  Loaded l;
  LazyLibrary lib(kLibcurl, "libcurl");
  auto& a = l.api;
  bool all = true;
  // &= does not short-circuit, so a missing function does not stop the lookups after it.
  all &= lib.take("curl_easy_init", a.easy_init);
  all &= lib.take("curl_easy_setopt", a.easy_setopt);
  all &= lib.take("curl_easy_perform", a.easy_perform);
  all &= lib.take("curl_easy_getinfo", a.easy_getinfo);
  all &= lib.take("curl_easy_cleanup", a.easy_cleanup);
  all &= lib.take("curl_easy_reset", a.easy_reset);
  all &= lib.take("curl_easy_strerror", a.easy_strerror);
  all &= lib.take("curl_slist_append", a.slist_append);
  all &= lib.take("curl_slist_free_all", a.slist_free_all);
  all &= lib.take("curl_free", a.free);
  all &= lib.take("curl_url", a.url);
  all &= lib.take("curl_url_cleanup", a.url_cleanup);
  all &= lib.take("curl_url_set", a.url_set);
  all &= lib.take("curl_url_get", a.url_get);
  all &= lib.take("curl_multi_init", a.multi_init);
  all &= lib.take("curl_multi_add_handle", a.multi_add_handle);
  all &= lib.take("curl_multi_remove_handle", a.multi_remove_handle);
  all &= lib.take("curl_multi_perform", a.multi_perform);
  all &= lib.take("curl_multi_poll", a.multi_poll);
  all &= lib.take("curl_multi_info_read", a.multi_info_read);
  all &= lib.take("curl_multi_cleanup", a.multi_cleanup);
  // Kept out of Api, since callers must not repeat the global set-up.
  decltype(&::curl_global_init) global_init = nullptr;
  all &= lib.take("curl_global_init", global_init);
  if (!all) {
    l.why = lib.why();
    return l;
  }
  // Runs only once every function was found, so easy_strerror can be called for the message.
  if (CURLcode rc = global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    l.why = std::string("libcurl could not be set up: ") + a.easy_strerror(rc);
    return l;
  }
  l.ok = true;
  return l;
}

}  // namespace

const Api* api(std::optional<FailureText>* why) {
  static const Loaded loaded = load();
  if (!loaded.ok) {
    if (why) *why = loaded.why;
    return nullptr;
  }
  return &loaded.api;
}

}  // namespace brinvel::curl_lazy
