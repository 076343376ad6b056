/*
 * Locates, reads, edits and restores settings files that hold one JSON object, where a missing or
 * blank file stands for {}. The plain read and the guarded update both parse through
 * json_object_of, so both refuse the same texts. Each write goes through the atomic writer with
 * the one set of options in private_json_write.
 */
#include "agents/claude_settings.h"

#include <sys/stat.h>

#include <string_view>
#include <system_error>

#include "agents/paths.h"
#include "base/file_read.h"
#include "base/fs.h"
#include "base/text.h"

namespace brinvel::agents {

namespace {

// Asks about the path itself, not a link's target: a dangling link counts as present and goes on
// to the read instead of passing for {}.
bool json_file_present(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::exists(stdfs::symlink_status(p, ec)) && !ec;
}

}  // namespace

Result<stdfs::path> claude_settings_json_path() {
  TRY_ASSIGN(auto dir, agents::claude_config_dir());
  return dir / "settings.json";
}

Result<Json> json_object_of(const std::optional<std::string>& text, const std::string& refusal) {
  if (!text) return Json::object();
  std::string_view body = *text;
  // The mark has to go before the blank test, so that a file holding nothing else reads as {} too.
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  if (text::trim(body).empty()) return Json::object();
  Json parsed = Json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return err(refusal + "JSON 解析失败");
  if (!parsed.is_object()) return err(refusal + "顶层不是 JSON 对象");
  return parsed;
}

Result<Json> read_json_object_file(const stdfs::path& path, const std::string& refusal) {
  if (!json_file_present(path)) return Json::object();
  auto text = fs::read_settings_file(path);
  if (!text.ok()) return err("读取 " + path.filename().string() + " 失败: " + text.error().text());
  return json_object_of(std::optional<std::string>(std::move(*text)), refusal);
}

namespace {
fs::AtomicWriteOptions private_json_write() {
  fs::AtomicWriteOptions options;
  options.new_file_mode = 0600;
  options.private_file = true;
  return options;
}
}  // namespace

Status<> write_private_json(const stdfs::path& path, const Json& value) {
  return fs::write_file_atomic(path, fs::pretty_json(value), private_json_write());
}

Result<bool> update_private_json(const stdfs::path& path, const std::string& refusal, const JsonEdit& edit) {
  fs::UpdateOptions options;
  options.write = private_json_write();
  // The edit's own refusal passes through as it is.
  std::optional<AppError> refused;
  auto written = fs::update_file(
      path,
      [&](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
        auto doc = json_object_of(current, refusal);
        if (!doc.ok()) {
          refused = doc.error();
          return doc.error();
        }
        const Json before = *doc;
        // The edit works on the parsed document in place, hence the copy taken before it. A failed
        // edit returns before any text is produced.
        if (auto s = edit(*doc); !s.ok()) {
          refused = s.error();
          return s.error();
        }
        // A missing file is written even if the edit changes nothing, so it then comes to hold {}.
        if (*doc == before && current) return std::optional<std::string>();
        return std::optional<std::string>(fs::pretty_json(*doc));
      },
      options);
  if (!written.ok() && refused) return *refused;
  // Left as it was, a file that already held the key is narrowed all the same.
  if (written.ok() && !*written) ::chmod(fs::link_target(path).c_str(), 0600);
  return written;
}


Status<> restore_private_file(const stdfs::path& saved, const stdfs::path& path) {
  auto text = fs::read_settings_file(saved);
  if (!text.ok()) return text.error();
  TRY(fs::write_file_atomic(path, *text, private_json_write()));
  std::error_code ec;
  // Reached only after the write succeeded, so a failed restore keeps the saved copy. A failed
  // removal is ignored and the restore still counts as done.
  stdfs::remove(saved, ec);
  return ok_unit();
}

}  // namespace brinvel::agents
