#include "base/json_file.h"

#include "base/file_read.h"

namespace brinvel {

Result<Json> read_json_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return Json::object();
  // Bounded, and a regular file only: a FIFO would hold the read for good,
  // and a folder in the file's place is no empty document.
  auto text = fs::read_settings_file(path);
  if (!text.ok()) return err("读取文件失败: " + path.string() + ": " + text.error().message());
  return parse_settings_document(text.value(), "解析 JSON 失败: " + path.string() + ": ");
}

}  // namespace brinvel
