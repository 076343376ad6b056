#pragma once
// The configuration compiled into the program: identity, the main window,
// the asset protocol's scope, update feeds and companion executables.
#include <filesystem>
#include <string>
#include <vector>

#include "shell/window.h"

namespace brinvel::context {

struct ApplicationConfig {
  std::string product_name = "Brinvel";
  std::string version = "6.0.3";
  std::string identifier = "com.quendal.tauri";
  std::vector<shell::WindowOptions> windows;
  std::vector<std::string> asset_scope;  // "$APPDATA/backgrounds/**", ...
  std::vector<std::string> companion_executables;
  std::string frontend_dist = "../dist";
};

// The main window: "main", hidden at creation, centred, 1540 x 880, minimum
// 900 x 600, undecorated, on #1A1A1C.
shell::WindowOptions main_window_definition();
const ApplicationConfig& application_config();

// A development build names its identifier with ".dev" at the end.
bool is_development_identifier(const std::string& identifier);

}  // namespace brinvel::context
