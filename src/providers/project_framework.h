#pragma once
// The framework a project is built on, read from its files alone: the
// explorer shows it, the commit messages and the memories' context follow
// its module folders.
#include <optional>
#include <string>
#include <utility>

namespace brinvel::providers {

// The mobile edition of the Tarvo framework and its module folders.
inline constexpr const char* kTarvoKind = "tarvo-mobile";
inline constexpr const char* kTarvoName = "Tarvo Mobile";
inline constexpr const char* kTarvoFrontend = "tarvo-ui";
inline constexpr const char* kTarvoMobileA = "tarvo-app";
inline constexpr const char* kTarvoMobileB = "tarvo-uniapp";

// {kind, display name} of a project of the Tarvo framework's mobile edition.
std::optional<std::pair<std::string, std::string>> detect_tarvo_project(const std::string& project_path);

}  // namespace brinvel::providers
