#pragma once
// Which window-shell plugin commands a window may call, and from which kind
// of page. Application commands are judged separately by the invoke router.
#include <string>
#include <string_view>

namespace brinvel::context {

// The scheme and origin of the application's own pages.
inline constexpr const char* kAppScheme = "brinvel";
inline constexpr const char* kAppOrigin = "brinvel://localhost";

// A page is local when it is one of the application's own pages.
bool is_local_page(std::string_view url);
// Shell-style glob: '*' matches any run of characters, including none.
bool glob_match(std::string_view pattern, std::string_view text);

enum class ScopeKind { None, AnyPath, FileUrls };

struct PluginGrant {
  bool allowed = false;
  // The scopes of the covering grants (opener only).
  bool scope_any_path = false;
  bool scope_file_urls = false;
  bool unscoped = false;  // a grant without scope covers the call too
};

// key: "plugin:window|set_size"; window_label: the window of the calling web view.
PluginGrant check_plugin_command(std::string_view key, std::string_view window_label, std::string_view page_url);

// The plugin-wide URL patterns of the opener ("mailto:*", "tel:*", "http://*", "https://*").
bool opener_default_url_allowed(std::string_view url);

}  // namespace brinvel::context
