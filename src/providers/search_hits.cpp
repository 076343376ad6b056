#include "providers/search_hits.h"

#include "base/json_string.h"
#include "providers/jsonl_scan.h"

namespace brinvel::providers {

void append_search_hit(std::string& out, const ProviderSearchResult& h) {
  auto text = [&](const char* key, std::string_view v) {
    out += key;
    append_json_string(out, v);
  };
  auto maybe = [&](const char* key, const std::optional<std::string>& v) {
    if (v) text(key, *v);
    else (out += key) += "null";
  };
  text("{\"session_id\":", h.session_id);
  text(",\"provider_id\":", h.provider_id);
  text(",\"project_path\":", h.project_path);
  maybe(",\"title\":", h.title);
  text(",\"matched_text\":", h.matched_text);
  text(",\"context\":", h.context);
  maybe(",\"timestamp\":", h.timestamp);
  out += '}';
}

SearchHit make_search_hit(ProviderSearchResult hit, HitForm form) {
  SearchHit out;
  if (form == HitForm::Record) out.record = std::make_unique<ProviderSearchResult>(std::move(hit));
  else append_search_hit(out.json, hit);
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

}  // namespace brinvel::providers
