/*
 * Parses JSON but refuses an object that names a member twice, watching keys through the parser's
 * callback because the finished value keeps only one of them.
 */
#include "database/json_strict.h"

#include "base/json_failure.h"

#include <set>
#include <vector>

namespace brinvel::db {

Result<Json> parse_json_unique_keys(std::string_view text) {
  // One set of names per open object, innermost last: {"a":{"a":1}} passes, {"a":1,"a":2} does
  // not.
  std::vector<std::set<std::string>> seen;
  std::optional<std::string> duplicate;
  auto cb = [&](int, Json::parse_event_t ev, Json& parsed) {
    switch (ev) {
      case Json::parse_event_t::object_start: seen.emplace_back(); break;
      case Json::parse_event_t::object_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!seen.empty() && parsed.is_string()) {
          auto k = parsed.get<std::string>();
          if (!seen.back().insert(k).second && !duplicate) duplicate = "duplicate field `" + k + "`";
        }
        break;
      default: break;
    }
    return true;
  };
  try {
    Json j = Json::parse(text.begin(), text.end(), cb, true, false);
    // Checked after the whole parse, so a syntax error later in the text is reported instead.
    if (duplicate) return err(*duplicate);
    return j;
  } catch (const Json::exception& e) {
    return err(json_parse_failure(text, e));
  } catch (const std::exception& e) {
    return err(std::string(e.what()));
  }
}

}  // namespace brinvel::db
