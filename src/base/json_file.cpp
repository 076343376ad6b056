#include "base/json_file.h"

#include "base/fs.h"

namespace brinvel {

Result<Json> read_json_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return Json::object();
  // A folder in the file's place is no empty document.
  if (std::filesystem::is_directory(path, ec))
    return err("读取文件失败: " + AppError::io_message(std::make_error_code(std::errc::is_a_directory)));
  auto text = fs::read_file(path);
  if (!text.ok()) return err("读取文件失败: " + text.error().message());
  return parse_settings_document(text.value(), "解析 JSON 失败: ");
}

}  // namespace brinvel
