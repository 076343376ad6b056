// libFuzzer target for the agents' configuration files as the program reads
// them before an edit: Codex's config.toml (parsed, checked, written back)
// and the JSON settings files of Claude Code, Gemini, OpenCode and the
// others (a byte-order mark and a blank file allowed). Any text is refused
// with a reason or read; a TOML table that passes the check is written as
// text that reads back to the same text, and putting each member's JSON form
// back (what an edit of a neighbour does) changes nothing; a JSON document
// read is written and read again to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/fs.h"
#include "base/json.h"
#include "codex_config/files.h"
#include "codex_config/toml_json.h"

using namespace brinvel;

namespace {

void toml_round_trip(const std::string& text) {
  auto t = codex_config::parse_config_text(text);
  if (!t.ok()) {
    if (t.error().text().shown(words_for_test()).empty()) std::abort();
    return;
  }
  if (!codex_config::check_config_table(*t).ok()) return;
  const std::string written = codex_config::serialize_config(*t);
  auto again = codex_config::parse_config_text(written);
  if (!again.ok() || codex_config::serialize_config(*again) != written) std::abort();
  const Json as_json = codex_config::json_of_toml(*t);
  toml::table edited = *again;
  for (auto& [key, value] : as_json.items()) codex_config::put_json_in_toml(edited, key, value);
  if (codex_config::serialize_config(edited) != written) std::abort();
}

void json_round_trip(const std::string& text) {
  auto doc = parse_settings_document(text, "解析 JSON 失败: ");
  if (!doc.ok()) {
    if (doc.error().text().shown(words_for_test()).rfind("解析 JSON 失败: ", 0) != 0) std::abort();
    return;
  }
  const std::string written = fs::pretty_json(*doc);
  auto again = parse_settings_document(written, "");
  if (!again.ok() || *again != *doc) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  toml_round_trip(text);
  json_round_trip(text);
  return 0;
}
