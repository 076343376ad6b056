#pragma once
// A project folder built from a list of relative paths and contents.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/testing.h"

namespace brinvel::workspace::test {

namespace stdfs = std::filesystem;

inline void put(const stdfs::path& root, const std::string& rel, const std::string& text) {
  stdfs::create_directories((root / rel).parent_path());
  testing::write_text(root / rel, text);
}

inline void put_all(const stdfs::path& root, const std::vector<std::pair<std::string, std::string>>& files) {
  for (const auto& [rel, text] : files) put(root, rel, text);
}

}  // namespace brinvel::workspace::test
