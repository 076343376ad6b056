#pragma once
// libcurl, loaded when a transfer first needs it. Its dependencies (TLS,
// Kerberos, LDAP, IDN and more, some thirty libraries with constructors of
// their own) cost every start of the program several milliseconds, and most
// calls of the command-line program never make an HTTP request.
#include <curl/curl.h>

#include <optional>
#include <string>

#include "base/error.h"

namespace brinvel::curl_lazy {

struct Api {
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_free) free;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_cleanup) multi_cleanup;
};

// The library, loaded and its global state set up once; null when it cannot
// be loaded, with the reason in `why` ("libcurl could not be loaded: …").
const Api* api(std::optional<FailureText>* why = nullptr);

}  // namespace brinvel::curl_lazy
