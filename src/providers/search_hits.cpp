/*
 * Encodes search hits as JSON objects and joins them into the reply's array. A search makes single
 * hits with `make_search_hit` or appends many to one text through `HitBatches`; `search_reply`
 * then builds the whole array in memory, while `write_search_reply` sends it out hit by hit. A
 * hit's text has no comma before its first object or after its last one, so both can treat a batch
 * just like a single hit.
 */
#include "providers/search_hits.h"

#include "base/json_string.h"
#include "providers/jsonl_scan.h"

namespace brinvel::providers {

namespace {

// `key` (its comma or brace included) and the value as a JSON string, or null.
void append_member(std::string& out, const char* key, const std::optional<std::string_view>& value) {
  out += key;
  if (value) append_json_string(out, *value);
  else out += "null";
}

}  // namespace

// Leaves the object open: a tail has to follow, which begins with a comma and writes the closing
// brace. `key` texts are written as they stand, only the values are escaped.
void append_search_hit_head(std::string& out, std::string_view session_id, std::string_view provider_id,
                            std::string_view project_path, const std::optional<std::string_view>& title) {
  append_member(out, "{\"session_id\":", session_id);
  append_member(out, ",\"provider_id\":", provider_id);
  append_member(out, ",\"project_path\":", project_path);
  append_member(out, ",\"title\":", title);
}

void append_search_hit_tail(std::string& out, std::string_view matched_text, std::string_view context,
                            const std::optional<std::string_view>& timestamp) {
  append_member(out, ",\"matched_text\":", matched_text);
  append_member(out, ",\"context\":", context);
  append_member(out, ",\"timestamp\":", timestamp);
  out += '}';
}

void append_search_hit_head(std::string& out, const CliSession& session) {
  append_search_hit_head(out, session.id, session.provider_id, session.project_path,
                         session.title ? std::optional<std::string_view>(*session.title) : std::nullopt);
}

// The result holds views into `session` and the given texts, so these must outlive it. `context`
// is left empty for the caller to fill.
SearchHitFields search_hit_of(const CliSession& session, std::string_view matched_text,
                              const std::optional<std::string_view>& local_time) {
  return SearchHitFields{session.id,
                         session.provider_id,
                         session.project_path,
                         session.title ? std::optional<std::string_view>(*session.title) : std::nullopt,
                         matched_text,
                         {},
                         local_time};
}

void append_search_hit(std::string& out, const SearchHitFields& h) {
  append_search_hit_head(out, h.session_id, h.provider_id, h.project_path, h.title);
  append_search_hit_tail(out, h.matched_text, h.context, h.timestamp);
}

namespace {

std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

}  // namespace

void append_search_hit(std::string& out, const ProviderSearchResult& h) {
  append_search_hit(out, SearchHitFields{h.session_id, h.provider_id, h.project_path, view_of(h.title),
                                         h.matched_text, h.context, view_of(h.timestamp)});
}

// With `ends` {10, 21, 32} and n = 2 the text is cut to 21 bytes: the comma at offset 21 goes
// together with the third hit, so none is left hanging.
void SearchHit::keep_first(size_t n) {
  // A batch keeps at least one hit: the limit that cuts it is never reached before it.
  if (ends.empty() || n == 0 || n >= ends.size()) return;
  json.resize(ends[n - 1]);
  ends.resize(n);
}

// The size is checked before a hit is added, so a batch may pass it by its last hit. The last
// element of `out` is continued if it has room, so it must be a batch whose hits have all been
// ended. The reference holds until `out` grows.
std::string& HitBatches::start_hit() {
  if (out_.empty() || out_.back().json.size() >= size_) {
    out_.emplace_back();
    // Room for the batch and the hit that passes its size: it is not
    // copied again as it grows.
    out_.back().json.reserve(size_ + size_ / 8);
  }
  std::string& text = out_.back().json;
  if (!out_.back().ends.empty()) text.push_back(',');
  return text;
}

void HitBatches::end_hit() {
  // Taken before the next hit's comma is added. The offset has 32 bits, so a batch's text must
  // stay below 4 GiB.
  out_.back().ends.push_back(static_cast<std::uint32_t>(out_.back().json.size()));
  ++count_;
}

SearchHit make_search_hit(ProviderSearchResult hit, HitForm form) {
  SearchHit out;
  if (form == HitForm::Record) out.record = std::make_unique<ProviderSearchResult>(std::move(hit));
  else append_search_hit(out.json, hit);
  return out;
}

SearchHit make_search_hit(const SearchHitFields& hit, HitForm form) {
  SearchHit out;
  if (form == HitForm::Json) {
    append_search_hit(out.json, hit);
    return out;
  }
  auto owned = [](const std::optional<std::string_view>& v) {
    return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
  };
  // Filled by position: the values must follow the field order of `ProviderSearchResult`. The
  // strings are copied because the views point into the search's buffers.
  out.record = std::make_unique<ProviderSearchResult>(ProviderSearchResult{
      std::string(hit.session_id), std::string(hit.provider_id), std::string(hit.project_path), owned(hit.title),
      std::string(hit.matched_text), std::string(hit.context), owned(hit.timestamp)});
  return out;
}

std::vector<ProviderSearchResult> search_records(std::vector<SearchHit> hits) {
  std::vector<ProviderSearchResult> out;
  out.reserve(hits.size());
  for (auto& h : hits) {
    if (h.record) out.push_back(std::move(*h.record));
  }
  return out;
}

std::string search_reply(const std::vector<SearchHit>& hits) {
  // Two brackets, then each text and a comma: three texts of 10 bytes reserve 35 for a reply of
  // 34. A record adds only its comma here, so the string may still grow.
  size_t size = 2;
  for (const auto& h : hits) {
    size += h.json.size() + 1;
  }
  std::string out;
  out.reserve(size);
  out += '[';
  for (size_t i = 0; i < hits.size(); ++i) {
    if (i) out += ',';
    if (hits[i].record) append_search_hit(out, *hits[i].record);
    else out += hits[i].json;
  }
  out += ']';
  return out;
}

Status<> write_search_reply(const TextOut& out,
                            const std::function<Status<>(const std::function<bool(SearchHit&)>&)>& search) {
  BufferedTextOut w(out);
  bool first = true;
  std::string one;
  // Returning false tells the search that the writer takes no more text.
  auto status = search([&](SearchHit& h) {
    if (!w.write(first ? "[" : ",")) return false;
    first = false;
    if (!h.record) return w.write(h.json);
    one.clear();
    append_search_hit(one, *h.record);
    return w.write(one);
  });
  // What was buffered still goes out, but without the closing bracket; the error tells the caller
  // that the array is incomplete.
  if (!status.ok()) {
    w.flush();
    return status;
  }
  // A writer that stopped taking text is not an error of the search, so the answer is ok.
  if (w.gone()) return ok_unit();
  if (!w.write(first ? "[]" : "]") || !w.flush()) return ok_unit();
  return status;
}

}  // namespace brinvel::providers
