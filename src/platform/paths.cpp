/*
 * Works out the program's data and cache folders without creating them, giving nullopt when
 * neither the XDG variable nor a home directory serves.
 */
#include "platform/paths.h"

#include "base/env.h"

namespace brinvel::platform {

std::optional<std::filesystem::path> app_data_dir() {
  // A relative value is passed over, as the XDG rules ask.
  if (auto x = env::get("XDG_DATA_HOME"); x && !x->empty() && std::filesystem::path(*x).is_absolute())
    return std::filesystem::path(*x) / kIdentifier;
  auto home = env::home_dir();
  if (!home) return std::nullopt;
  return *home / ".local/share" / kIdentifier;
}

std::optional<std::filesystem::path> app_cache_dir() {
  if (auto x = env::get("XDG_CACHE_HOME"); x && !x->empty() && std::filesystem::path(*x).is_absolute())
    return std::filesystem::path(*x) / kIdentifier;
  auto home = env::home_dir();
  if (!home) return std::nullopt;
  return *home / ".cache" / kIdentifier;
}

}  // namespace brinvel::platform
