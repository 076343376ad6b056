#pragma once
// Whole-file replacement that never leaves a truncated file behind: the new
// text goes to a sibling "{name}.tmp" that is renamed over the target, and the
// previous content is kept as "{name}.bak". The file's permission mode is kept.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace brinvel::fs {

namespace stdfs = std::filesystem;

struct AtomicWriteOptions {
  bool backup = true;
  // Mode of a newly created file; an existing file keeps its own mode.
  unsigned new_file_mode = 0644;
  // Asked after the temporary file is complete and before it replaces the
  // target; false abandons the write (the temporary file is removed) with
  // "目标文件在写入期间被改动". Rewriters of files that another program
  // appends to use it to notice lines that arrived meanwhile.
  std::function<bool()> before_rename;
};

inline constexpr const char* kChangedDuringWrite = "目标文件在写入期间被改动";

// A failing step is the error's kind (CreateDirFailed, WriteFailed, ReplaceFailed) with the
// system's reason as its message; its text is "创建目录失败: {}", "写入临时文件失败: {}",
// "原子替换失败: {}". A refused before_rename is the plain text kChangedDuringWrite.
Status<> write_file_atomic(const stdfs::path& path, std::string_view bytes,
                          const AtomicWriteOptions& options = {});

// Pretty JSON indented by two blanks, no final line break, through write_file_atomic;
// a value that cannot be serialised fails with "序列化失败: {}".
Status<> write_json_file_atomic(const stdfs::path& path, const Json& value);

// Two-blank pretty form used for files the program writes.
std::string pretty_json(const Json& value);

// The whole file; a failure's text is the system's reason.
Result<std::string> read_file(const stdfs::path& path);

}  // namespace brinvel::fs
