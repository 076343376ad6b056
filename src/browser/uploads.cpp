#include "browser/uploads.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/encoding.h"
#include "base/text.h"
#include "browser/automation.h"
#include "browser/monitor.h"
#include "browser/url.h"

namespace brinvel::browser {

namespace {

namespace fsys = std::filesystem;

S require_regular_file(const std::string& path) {
  std::error_code ec;
  if (!fsys::is_regular_file(path, ec)) return err("[notfound] 文件不存在或不是文件: " + path);
  return ok_unit();
}

}  // namespace

std::string upload_mime_type(std::string_view name) {
  auto dot = name.rfind('.');
  std::string ext = ascii_lower(dot == std::string_view::npos ? name : name.substr(dot + 1));
  static const std::pair<const char*, const char*> table[] = {
      {"png", "image/png"},        {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},     {"gif", "image/gif"},
      {"webp", "image/webp"},      {"bmp", "image/bmp"},        {"svg", "image/svg+xml"},   {"pdf", "application/pdf"},
      {"txt", "text/plain"},       {"log", "text/plain"},       {"json", "application/json"}, {"csv", "text/csv"},
      {"zip", "application/zip"},  {"mp4", "video/mp4"},        {"webm", "video/webm"},     {"mp3", "audio/mpeg"},
  };
  for (auto& [e, t] : table)
    if (ext == e) return t;
  return "application/octet-stream";
}

R<Json> browser_find_file_inputs_body(shell::AppHandle& app, const std::string& label) {
  TRY(require_preview_or_embed_label(label));
  return eval_value(app, label, std::string(page_script("find_file_inputs")));
}

R<Json> browser_paste_file_body(shell::AppHandle& app, const std::string& label, const std::string& selector,
                                const std::vector<std::string>& files, const std::optional<std::string>& mode) {
  TRY(require_preview_or_embed_label(label));
  if (files.empty()) return err(std::string("[error] files 不能为空"));
  std::string m = mode.value_or("paste");
  if (m != "paste" && m != "drop") return err(std::string("[error] mode 只能是 paste 或 drop"));
  Json metas = Json::array();
  std::uint64_t total = 0;
  const std::string too_big = "[error] 文件过大（累计 >24MB），base64 注入不适用，请改用 browser_upload / browser_upload_by_click";
  for (auto& path : files) {
    TRY(require_regular_file(path));
    // The size is checked before reading, so a huge file is never read.
    std::error_code ec;
    auto size = fsys::file_size(path, ec);
    if (ec) return err("[error] 读文件失败 " + path + ": " + ec.message());
    if (total + size > kPasteLimit) return err(too_big);
    std::ifstream in(path, std::ios::binary);
    if (!in) return err("[error] 读文件失败 " + path + ": cannot open");
    std::string bytes;
    bytes.resize(size);
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    bytes.resize(static_cast<size_t>(in.gcount()));
    if (in.bad()) return err("[error] 读文件失败 " + path + ": read error");
    total += bytes.size();
    std::string name = fsys::path(path).filename().string();
    Json meta = Json::object();
    meta["b64"] = encoding::base64_encode(bytes);
    meta["name"] = text::is_valid_utf8(name) && !name.empty() ? name : "file";
    meta["type"] = upload_mime_type(name);
    metas.push_back(std::move(meta));
  }
  std::string list;
  try {
    list = metas.dump();
  } catch (const std::exception& e) {
    return err(std::string("[error] 序列化失败: ") + e.what());
  }
  TRY_ASSIGN(auto v, eval_value(app, label,
                                fill_script(page_script("paste_file"), {{"METAS", js_single_quote(list)},
                                                                         {"MODE", js_single_quote(m)},
                                                                         {"SEL", js_single_quote(selector)}})));
  if (v.is_object() && v.value("ok", Json()) == Json(true)) {
    Json j = Json::object();
    j["count"] = files.size();
    j["mode"] = m;
    j["ok"] = true;
    j["selector"] = selector;
    return j;
  }
  std::string why = v.is_object() && v.contains("err") && v["err"].is_string() ? v["err"].get<std::string>() : "unknown";
  if (why == "notfound") return err("[notfound] 未找到投放目标元素: " + selector);
  return err("[error] 注入失败: " + why);
}

R<Json> browser_upload_body(const std::string& label, const std::vector<std::string>& files) {
  TRY(require_preview_or_embed_label(label));
  if (files.empty()) return err(std::string("[error] files 不能为空"));
  for (auto& path : files) {
    TRY(require_regular_file(path));
    std::error_code ec;
    (void)fsys::canonical(path, ec);
    if (ec) return err("[error] 解析文件路径失败 " + path + ": " + ec.message());
  }
  TRY_ASSIGN(auto unused, cdp_call(label, "DOM.setFileInputFiles", Json::object()));
  return unused;
}

}  // namespace brinvel::browser
