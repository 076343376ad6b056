#pragma once
// A JSON file read leniently, as the agents' settings files are read.
#include <filesystem>

#include "base/json.h"
#include "base/result.h"

namespace brinvel {

// A missing file is an empty object, and so is a blank text (a leading
// byte-order mark skipped); "读取文件失败: {path}: {}" when the file cannot be
// read (not a regular file, or over the settings bound of fs.h), "解析 JSON
// 失败: {path}: {}" when it does not parse. Any JSON value may come back
// (callers check for an object).
Result<Json> read_json_file(const std::filesystem::path& path);

}  // namespace brinvel
