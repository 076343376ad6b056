/*
 * Refuses a text that is blank, empty or outside a fixed list, returning the reason as a Status;
 * the header's decoders run these checks on a string they have already decoded.
 */
#include "base/text_arg.h"

#include <algorithm>

#include "base/excerpt.h"
#include "base/value_refused.h"

namespace brinvel {

std::string one_of_text(const std::vector<std::string>& values) {
  std::string out;
  for (const auto& v : values) out += (out.empty() ? "" : ", ") + ("`" + v + "`");
  return out;
}

Status<> check_nonblank(std::string_view text) {
  if (text::trim(text).empty()) return value_refused(std::string("不能为空"));
  return ok_unit();
}

Status<> check_nonempty(std::string_view text) {
  if (text.empty()) return value_refused(std::string("不能为空"));
  return ok_unit();
}

Status<> check_one_of(std::string_view text, const std::vector<std::string>& values) {
  if (std::find(values.begin(), values.end(), text) != values.end()) return ok_unit();
  // Repaired before it is shortened, since excerpt finds its cut by UTF-8 byte patterns.
  return value_refused("「" + text::excerpt(text::lossy_utf8(text)) + "」不是可选值，可选: " + one_of_text(values));
}

}  // namespace brinvel
