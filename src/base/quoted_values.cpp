#include "base/quoted_values.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/excerpt.h"

namespace brinvel {

namespace {

// A value longer than this is quoted cut (text::excerpt keeps shorter ones whole).
constexpr std::size_t kLongValue = 240;
// How many long values are looked for: a failure quotes a few at most.
constexpr std::size_t kMostValues = 64;
// Structured values are looked at down to this depth (the arguments
// themselves, their members and theirs); the texts inside them at any depth.
constexpr int kStructuredDepth = 2;

struct Quoted {
  std::string form;
  std::string cut;
};

std::string json_text_of(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A text's JSON without its quotes: how a coded failure's JSON holds it.
std::string escaped(const std::string& s) {
  const auto j = json_text_of(Json(s));
  return j.substr(1, j.size() - 2);
}

void add_forms(const std::string& whole, std::vector<Quoted>& out) {
  std::string cut = text::excerpt(whole);
  std::string whole_escaped = escaped(whole);
  // Cut before escaping, so no escape is split.
  std::string cut_escaped = escaped(cut);
  out.push_back({whole, std::move(cut)});
  if (whole_escaped != whole) out.push_back({std::move(whole_escaped), std::move(cut_escaped)});
}

void long_values_in(const Json& v, int depth, std::vector<Quoted>& out) {
  if (out.size() >= kMostValues) return;
  if (v.is_string()) {
    if (v.get_ref<const std::string&>().size() > kLongValue) add_forms(v.get_ref<const std::string&>(), out);
    return;
  }
  if (!v.is_structured()) return;
  if (depth <= kStructuredDepth && !v.empty()) {
    std::string text = json_text_of(v);
    if (text.size() > kLongValue) add_forms(text, out);
  }
  for (const auto& item : v) {
    if (out.size() >= kMostValues) return;
    long_values_in(item, depth + 1, out);
  }
}

std::string replace_all(std::string text, const std::vector<Quoted>& values) {
  for (const auto& [form, short_form] : values)
    for (auto at = text.find(form); at != std::string::npos; at = text.find(form, at + short_form.size()))
      text.replace(at, form.size(), short_form);
  return text;
}

}  // namespace

std::string cut_quoted_values(std::string failure, const Json& given) {
  if (failure.size() <= kLongValue) return failure;
  std::vector<Quoted> values;
  long_values_in(given, 0, values);
  // The longest first: a text inside an object is found in the object's
  // JSON, which is cut whole.
  std::stable_sort(values.begin(), values.end(),
                   [](const Quoted& a, const Quoted& b) { return a.form.size() > b.form.size(); });
  return replace_all(std::move(failure), values);
}

std::string cut_quoted_name(std::string failure, const std::string& name) {
  if (failure.size() <= kLongValue || name.size() <= kLongValue) return failure;
  std::vector<Quoted> values;
  add_forms(name, values);
  return replace_all(std::move(failure), values);
}

}  // namespace brinvel
