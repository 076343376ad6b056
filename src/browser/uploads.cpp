/*
 * Hands local files to a page in one of two ways: their bytes travel as base64 inside a page
 * script, or their paths go to the engine, which answers the file chooser a click opens. Both ways
 * first check the whole list by size; only the script way reads the contents here. The click way
 * depends on its order: forget old notices, arm the answer, click, wait, disarm, collect. Notices
 * come in through note_file_chooser and meet the waiting upload in one store guarded by a mutex
 * and keyed by tab label. Failure codes from the page scripts become messages here.
 */
#include "browser/uploads.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/encoding.h"
#include "base/text.h"
#include "browser/bridge.h"
#include "browser/automation.h"
#include "browser/monitor.h"
#include "browser/url.h"

namespace brinvel::browser {

namespace {

namespace fsys = std::filesystem;

// The file choosers the shell answered, by tab, until an upload takes its own.
struct Choosers {
  // Guards told, and is the mutex the waits on changed release and retake; hold it for every
  // access to the map.
  std::mutex mu;
  std::condition_variable changed;
  // A list per tab label, since one click can open several choosers. Notices that come while no
  // upload runs stay here until the next click upload for that label erases them.
  std::map<std::string, std::vector<shell::FileChooserNotice>> told;
};
// Built on first use, which the language makes safe across threads, and the one instance shared by
// the waiting upload and note_file_chooser.
Choosers& choosers() {
  static Choosers c;
  return c;
}

// The error_code overload keeps a failed lookup from throwing, so a missing path, a directory and
// an unreadable parent all end in the same error. Links are followed: a link to a regular file
// passes.
S require_regular_file(const std::string& path) {
  std::error_code ec;
  if (!fsys::is_regular_file(path, ec)) return err(AppError::gone("文件不存在或不是文件: " + path));
  return ok_unit();
}

}  // namespace

// Goes by the text after the last dot, in lower case, never by the content: "photo.JPG" gives
// image/jpeg, while "a.tar.gz" looks up "gz" and falls back to application/octet-stream. A name
// without a dot is looked up whole, so a file called just "png" counts as image/png.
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

// The script's value is returned as it is. BUDGET is filled in as a bare number, so it needs no
// quoting, unlike the strings the other scripts take.
R<Json> browser_find_file_inputs_body(shell::AppHandle& app, const std::string& label) {
  TRY(require_preview_or_embed_label(label));
  return eval_value(app, label, fill_script(page_script("find_file_inputs"), {{"BUDGET", std::to_string(kPageScanMs)}}));
}

namespace {

// Shared by the size check and the read. The figure in the text stands for kPasteLimit (24 * 1024
// * 1024 = 25165824) and has to change with it.
constexpr const char* kTooBig = "文件过大（累计 >24MB）：浏览器工具一次最多交给页面 24MB 的文件";

// The named files, each a regular file, together within the limit; checked
// by their sizes before anything is read, so a huge file is never read.
S check_named_files(const std::vector<std::string>& files) {
  // browser_upload_body and browser_upload_by_click_body have no empty check of their own and rely
  // on this one.
  if (files.empty()) return err(std::string("files 不能为空"));
  std::uint64_t total = 0;
  for (auto& path : files) {
    TRY(require_regular_file(path));
    std::error_code ec;
    auto size = fsys::file_size(path, ec);
    if (ec) return err("读文件失败 " + path + ": " + AppError::io_message(ec));
    total += size;
    // Tested after each file, so the walk stops at the first one that crosses the limit. Files of
    // 10 MiB and 14 MiB add up to exactly 25165824 and pass; one more byte fails.
    if (total > kPasteLimit) return err(std::string(kTooBig));
  }
  return ok_unit();
}

// The named files' base64 bytes, names and types, as the page scripts take them.
R<Json> read_named_files(const std::vector<std::string>& files) {
  // The whole list is checked before the first read, so a bad last path costs no reading of the
  // files before it.
  TRY(check_named_files(files));
  Json metas = Json::array();
  std::uint64_t total = 0;
  for (auto& path : files) {
    std::error_code ec;
    auto size = fsys::file_size(path, ec);
    if (ec) return err("读文件失败 " + path + ": " + AppError::io_message(ec));
    // A file that grew since the check is still read no further than the limit.
    if (total + size > kPasteLimit) return err(std::string(kTooBig));
    std::ifstream in(path, std::ios::binary);
    if (!in) return err("读文件失败 " + path + ": cannot open");
    std::string bytes;
    // The buffer takes the size just looked up, and the read asks for no more than that.
    bytes.resize(size);
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    // A file that shrank in between gives fewer bytes; without this cut the rest of the buffer
    // would go out as zero bytes. A short read sets eof and fail but not bad, so only a real read
    // error is refused below.
    bytes.resize(static_cast<size_t>(in.gcount()));
    if (in.bad()) return err("读文件失败 " + path + ": read error");
    total += bytes.size();
    // Only the last part of the path reaches the page, not the directories above it.
    std::string name = fsys::path(path).filename().string();
    Json meta = Json::object();
    // The limit counts raw bytes, and base64 makes four characters of every three: one file of 24
    // MiB becomes 32 MiB of script text.
    meta["b64"] = encoding::base64_encode(bytes);
    // The name ends up in JSON text, which has to be UTF-8, so any other name is replaced. The
    // type below still uses the real name, so such a file keeps the type of its extension.
    meta["name"] = text::is_valid_utf8(name) && !name.empty() ? name : "file";
    meta["type"] = upload_mime_type(name);
    metas.push_back(std::move(meta));
  }
  return metas;
}

// A file input without `multiple` takes one file; the page would get them all.
FailureText single_input_error(const std::string& selector, std::size_t files) {
  return selector + " 只收一个文件（没有 multiple），却给了 " + std::to_string(files) + " 个";
}

// peer's words: what the page's script reported, or "unknown"
std::string why_of(const Json& v) {
  return v.is_object() && v.contains("err") && v["err"].is_string() ? v["err"].get<std::string>() : "unknown";
}

// A result without "files" gives an empty array, so the caller can put it in its answer without a
// further check.
Json page_files(const Json& v) { return v.is_object() && v.contains("files") ? v["files"] : Json::array(); }

}  // namespace

R<Json> browser_paste_file_body(shell::AppHandle& app, const std::string& label, const std::string& selector,
                                const std::vector<std::string>& files, const std::optional<std::string>& mode) {
  TRY(require_preview_or_embed_label(label));
  if (files.empty()) return err(std::string("files 不能为空"));
  std::string m = mode.value_or("paste");
  // Refused before the files are read, so a wrong mode costs nothing.
  if (m != "paste" && m != "drop") return err(std::string("mode 只能是 paste 或 drop"));
  TRY_ASSIGN(auto metas, read_named_files(files));
  std::string list;
  try {
    list = metas.dump();
  } catch (const std::exception& e) {
    return err(std::string("序列化失败: ") + e.what());
  }
  TRY_ASSIGN(auto v, eval_value(app, label,
                                fill_script(page_script("paste_file"), {{"METAS", js_single_quote(list)},
                                                                         {"MODE", js_single_quote(m)},
                                                                         {"SEL", js_single_quote(selector)}})));
  // Only an object whose ok is the boolean true is a success; a missing ok or any other kind of
  // value falls through to the error path.
  if (v.is_object() && v.value("ok", Json()) == Json(true)) {
    Json j = Json::object();
    // The number of files asked for, not a count the page reported.
    j["count"] = files.size();
    j["mode"] = m;
    j["ok"] = true;
    j["selector"] = selector;
    return j;
  }
  std::string why = v.is_object() && v.contains("err") && v["err"].is_string() ? v["err"].get<std::string>() : "unknown";
  if (why == "notfound") {
    // An error from frame_miss_error takes the place of the general not-found message.
    if (auto framed = frame_miss_error(app, label, selector)) return err(*framed);
    return err(AppError::gone("未找到投放目标元素: " + selector));
  }
  return err("注入失败: " + why);
}

R<Json> browser_upload_body(shell::AppHandle& app, const std::string& label, const std::string& selector,
                            const std::vector<std::string>& files) {
  TRY(require_preview_or_embed_label(label));
  TRY_ASSIGN(auto metas, read_named_files(files));
  TRY_ASSIGN(auto v, eval_value(app, label,
                                fill_script(page_script("set_input_files"),
                                            {{"METAS", js_single_quote(metas.dump())}, {"SEL", js_single_quote(selector)}})));
  if (v.is_object() && v.value("ok", Json()) == Json(true)) {
    Json j = Json::object();
    // Unlike the paste answer, this is the page's own account of the files.
    j["files"] = page_files(v);
    j["method"] = "page";
    j["ok"] = true;
    j["selector"] = selector;
    return j;
  }
  std::string why = why_of(v);
  if (why == "notfound") return err(not_found_element(app, label, selector));
  if (why == "notfile")
    return err("" + selector + " 不是 <input type=file>；按钮或自绘上传区请用 browser_upload_by_click");
  if (why == "single") return err(single_input_error(selector, files.size()));
  return err("设置文件失败: " + why);
}

R<Json> browser_upload_by_click_body(shell::AppHandle& app, const std::string& label, const std::string& click_selector,
                                     const std::vector<std::string>& files) {
  TRY(require_preview_or_embed_label(label));
  // Stops other labels before any file is looked at or the page is clicked.
  if (!text::starts_with(label, kEmbedPrefix)) return err(unsupported_on_platform("预览窗的文件选择框"));
  // The same files and limits as an upload from the page; the engine reads
  // them itself, by their absolute paths.
  TRY(check_named_files(files));
  std::vector<std::string> paths;
  for (auto& path : files) {
    std::error_code ec;
    // Makes a relative path absolute and resolves links, so a link a.png to b.png hands over the
    // path of b.png.
    auto full = fsys::canonical(path, ec);
    if (ec) return err("解析文件路径失败 " + path + ": " + AppError::io_message(ec));
    paths.push_back(full.string());
  }
  auto* views = child_views(app);
  if (!views) return err(std::string("这个运行没有浏览器标签页"));
  // The engine's file chooser tells what it took, whatever input opened it
  // (one outside the document, in a frame or a shadow root).
  {
    std::lock_guard lk(choosers().mu);
    // Must come before arming: a notice left from earlier would end the wait at once and be
    // reported as this upload's, and erasing later could drop a real one.
    choosers().told.erase(label);
  }
  // Armed before the click, because the chooser may open while the script is still running.
  if (auto armed = views->answer_file_chooser(label, paths); !armed.ok())
    return err("准备文件选择框失败: " + armed.error().text());
  // The result is kept instead of returned on failure, since the chooser must be disarmed first;
  // the error is returned further down.
  auto v = eval_value(app, label,
                      fill_script(page_script("upload_by_click"), {{"SEL", js_single_quote(click_selector)},
                                                                     {"COUNT", std::to_string(paths.size())}}));
  // The gesture window runs from here. A first chooser reported after 300 ms leaves about 700 ms
  // for more; one reported after 3 s leaves none, as the deadline has passed.
  auto clicked = std::chrono::steady_clock::now();
  if (v.ok() && v->is_object() && v->value("ok", Json()) == Json(true)) {
    std::unique_lock lk(choosers().mu);
    // Runs with mu held, so exists() must not wait for anything that needs mu itself, as
    // note_file_chooser does.
    auto gone = [&] { return !views->exists(label); };
    (void)choosers().changed.wait_for(lk, std::chrono::milliseconds(kChooserWaitMs),
                                      [&] { return !choosers().told[label].empty() || gone(); });
    // The same click may open more choosers (a second input the page opens
    // once the first has its files): each within the gesture takes them.
    if (!choosers().told[label].empty())
      (void)choosers().changed.wait_until(lk, clicked + std::chrono::milliseconds(kClickGestureMs), gone);
  }
  // No later chooser gets the files: the next one is the person's.
  (void)views->answer_file_chooser(label, std::nullopt);
  // Moved out under the lock so the answer is built without it. Erasing also removes the empty
  // entry that told[label] creates in the wait.
  std::vector<shell::FileChooserNotice> told;
  {
    std::lock_guard lk(choosers().mu);
    if (auto it = choosers().told.find(label); it != choosers().told.end()) {
      told = std::move(it->second);
      choosers().told.erase(it);
    }
  }
  if (!v.ok()) return err(v.error());
  Json taken = Json::array();
  const shell::FileChooserNotice* first = nullptr;
  for (const auto& n : told) {
    Json c = Json::object();
    Json names = Json::array();
    if (n.files)
      for (const auto& f : *n.files) names.push_back(fsys::path(f).filename().string());
    // Null marks a chooser that opened but did not take the files.
    c["files"] = n.files ? std::move(names) : Json(nullptr);
    c["multiple"] = n.multiple;
    taken.push_back(std::move(c));
    // Points into told, which must not change from here on.
    if (n.files && !first) first = &n;
  }
  // One chooser that took the files makes a success, whatever the others did.
  if (first) {
    Json names = Json::array();
    for (const auto& f : *first->files) names.push_back(fsys::path(f).filename().string());
    Json j = Json::object();
    j["choosers"] = std::move(taken);
    j["clickSelector"] = click_selector;
    j["files"] = std::move(names);
    j["input"] = v->contains("input") ? (*v)["input"] : Json(nullptr);
    j["method"] = "file-chooser";
    j["multiple"] = first->multiple;
    j["ok"] = true;
    return j;
  }
  if (!told.empty()) return err(single_input_error(click_selector, files.size()));
  // No notice came. If the click itself went well the reason is the missing chooser, otherwise the
  // script's code.
  std::string why = v->is_object() && v->value("ok", Json()) == Json(true) ? "nochooser" : why_of(*v);
  if (why == "notfound") return err(not_found_element(app, label, click_selector));
  if (why == "single") {
    auto input = v->value("input", Json());
    return err(single_input_error(input.is_string() ? input.get<std::string>() : click_selector, files.size()));
  }
  // Comes before the nochooser case, or a tab closed during the wait would be reported as a
  // timeout.
  if (!views->exists(label)) return err(AppError::gone("面板已关闭，上传没有完成: " + label));
  // The message divides whole numbers, 5000 / 1000 = 5, so a wait of 5500 would also read as 5
  // seconds.
  if (why == "nochooser")
    return err(AppError::timed_out("点击 " + click_selector + " 后 " + std::to_string(kChooserWaitMs / 1000) +
               " 秒内页面没有打开文件选择框（它可能不是上传按钮）；可先 browser_find_file_inputs 找到 input 再用 browser_upload"));
  return err("通过选择框上传失败: " + why);
}

// Has to be called from a thread other than the waiting one, which is blocked.
void note_file_chooser(const shell::FileChooserNotice& notice) {
  {
    std::lock_guard lk(choosers().mu);
    choosers().told[notice.label].push_back(notice);
  }
  // Uploads on different tabs share one condition variable, and waking a single waiter could pick
  // the wrong tab's.
  choosers().changed.notify_all();
}

}  // namespace brinvel::browser
