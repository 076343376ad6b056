/*
 * Holds the settings fixed at compile time: the main window's look, the asset patterns and the
 * companion executables, built once on the first call and then shared.
 */
#include "context/app_config.h"

#include "base/text.h"

namespace brinvel::context {

shell::WindowOptions main_window_definition() {
  shell::WindowOptions w;
  w.label = "main";
  w.url = "index.html";
  w.title = "岚序 Brinvel";
  w.width = 1540;
  w.height = 880;
  w.min_width = 900;
  w.min_height = 600;
  w.center = true;
  w.visible = false;
  w.decorations = false;
  w.transparent = false;
  w.shadow = true;
  w.resizable = true;
  w.focus = true;
  // The bytes run red, green, blue, alpha: 1A, 1A, 1C and FF, so the colour is fully opaque.
  w.background_rgba = 0x1A1A1CFF;
  return w;
}

const ApplicationConfig& application_config() {
  static const ApplicationConfig c = [] {
    ApplicationConfig c;
    c.windows.push_back(main_window_definition());
    // The variables stay unexpanded here; AssetScope replaces them with real directories when it
    // is built from this list.
    c.asset_scope = {"$APPDATA/backgrounds/**",     "$APPDATA/instance-*/backgrounds/**",
                     "$APPDATA/dev/backgrounds/**", "$APPDATA/dev/instance-*/backgrounds/**",
                     "$APPCACHE/preview-screenshots/**",
                     "$HOME/.codex*/generated_images/**"};  // agent-home-plain: this machine's window, every instance's Codex home
    c.companion_executables = {"binaries/brinvel-watchdog", "binaries/brinvel-pty-host", "binaries/brinvel-mcp"};
    return c;
  }();
  return c;
}

bool is_development_identifier(const std::string& identifier) { return text::ends_with(identifier, ".dev"); }

}  // namespace brinvel::context
