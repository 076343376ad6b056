/*
 * Recognises a Tarvo project by adding up marks found in its folder, and returns the kind and name
 * once the score reaches two.
 */
#include "providers/project_framework.h"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace brinvel::providers {

namespace {

bool is_framework_dir(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}

}  // namespace

std::optional<std::pair<std::string, std::string>> detect_tarvo_project(const std::string& project_path) {
  std::filesystem::path dir(project_path);
  if (!is_framework_dir(dir)) return std::nullopt;
  int score = 0;
  // With an error code the checks answer false instead of throwing.
  std::error_code ec;
  if (std::filesystem::is_regular_file(dir / "pom.xml", ec)) {
    std::ifstream in(dir / "pom.xml", std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // This mark alone reaches the threshold.
    if (body.find("plus.tarvo") != std::string::npos) score += 2;
  }
  if (std::filesystem::is_regular_file(dir / ".claude" / "framework-config.json", ec)) score += 1;
  if (is_framework_dir(dir / kTarvoFrontend)) {
    score += 1;
    // Counts only beside the frontend folder: both together score 1 + 1 = 2 and pass without a
    // pom.xml, while this one alone scores nothing.
    if (is_framework_dir(dir / kTarvoMobileA)) score += 1;
  }
  if (is_framework_dir(dir / "tarvo-modules")) score += 1;
  if (score < 2) return std::nullopt;
  return std::make_pair(std::string(kTarvoKind), std::string(kTarvoName));
}

}  // namespace brinvel::providers
