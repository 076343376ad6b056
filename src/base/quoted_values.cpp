#include "base/quoted_values.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/excerpt.h"

namespace brinvel {

namespace {

// A value longer than this is quoted cut (text::excerpt keeps shorter ones whole).
constexpr std::size_t kQuotedLongValue = 240;
// How many long values are looked for: a failure quotes a few at most.
constexpr std::size_t kQuotedMostValues = 64;
// Structured values are looked at down to this depth (the arguments
// themselves, their members and theirs); the texts inside them at any depth.
constexpr int kQuotedStructuredDepth = 2;

struct QuotedForm {
  std::string form;
  std::string cut;
};

std::string quoted_json_text(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A text's JSON without its quotes: how a coded failure's JSON holds it.
std::string quoted_escaped(const std::string& s) {
  const auto j = quoted_json_text(Json(s));
  return j.substr(1, j.size() - 2);
}

void add_quoted_forms(const std::string& whole, std::vector<QuotedForm>& out) {
  std::string cut = text::excerpt(whole);
  std::string whole_escaped = quoted_escaped(whole);
  // Cut before escaping, so no escape is split.
  std::string cut_escaped = quoted_escaped(cut);
  out.push_back({whole, std::move(cut)});
  if (whole_escaped != whole) out.push_back({std::move(whole_escaped), std::move(cut_escaped)});
}

void long_quoted_values_in(const Json& v, int depth, std::vector<QuotedForm>& out) {
  if (out.size() >= kQuotedMostValues) return;
  if (v.is_string()) {
    if (v.get_ref<const std::string&>().size() > kQuotedLongValue) add_quoted_forms(v.get_ref<const std::string&>(), out);
    return;
  }
  if (!v.is_structured()) return;
  if (depth <= kQuotedStructuredDepth && !v.empty()) {
    std::string text = quoted_json_text(v);
    if (text.size() > kQuotedLongValue) add_quoted_forms(text, out);
  }
  for (const auto& item : v) {
    if (out.size() >= kQuotedMostValues) return;
    long_quoted_values_in(item, depth + 1, out);
  }
}

std::string replace_quoted_forms(std::string text, const std::vector<QuotedForm>& values) {
  for (const auto& [form, short_form] : values)
    for (auto at = text.find(form); at != std::string::npos; at = text.find(form, at + short_form.size()))
      text.replace(at, form.size(), short_form);
  return text;
}

}  // namespace

std::string cut_quoted_values(std::string failure, const Json& given) {
  if (failure.size() <= kQuotedLongValue) return failure;
  std::vector<QuotedForm> values;
  long_quoted_values_in(given, 0, values);
  // The longest first: a text inside an object is found in the object's
  // JSON, which is cut whole.
  std::stable_sort(values.begin(), values.end(),
                   [](const QuotedForm& a, const QuotedForm& b) { return a.form.size() > b.form.size(); });
  // error-text-decision: the failure's text is only shortened where it quotes a value, never judged
  return replace_quoted_forms(std::move(failure), values);
}

}  // namespace brinvel
