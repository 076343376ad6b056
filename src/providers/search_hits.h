#pragma once
// A session search's hits as the search gathers them. The record form keeps
// each hit as a record; the reply form turns each hit into its JSON text the
// moment it is found, so the command's reply is built from short strings and
// never from a list of records and a string besides. Both forms come out of
// the same search, so they hold the same hits in the same order.
#include <cstdint>
#include <functional>
#include <string>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/text_out.h"
#include "providers/types.h"

namespace brinvel::providers {

enum class HitForm { Record, Json };
// One hit in one form. The record sits behind a pointer so that a hit in the
// reply form costs its text and a few words, not a record's worth of empty
// strings (a search may gather every hit of a large store).
struct SearchHit {
  std::string json;
  std::unique_ptr<ProviderSearchResult> record;
  // A batch: several hits of one file in the reply form, encoded one after
  // the other into `json` and joined by commas (a search that streams tens
  // of thousands of hits then hands over a text per file, not a string per
  // hit); `ends[i]` is where the i-th hit's text ends. Empty for one hit.
  std::vector<std::uint32_t> ends;
  // How many hits this stands for, and cutting it to its first `n`.
  size_t hits() const { return ends.empty() ? 1 : ends.size(); }
  void keep_first(size_t n);
};

// Gathers the hits one search of a file finds, in the reply form, into
// batches of about `size` bytes of text at the end of `out`.
class HitBatches {
 public:
  explicit HitBatches(std::vector<SearchHit>& out, size_t size = 64 * 1024) : out_(out), size_(size) {}
  // The text the next hit is to be appended to; end_hit() once it is.
  std::string& start_hit();
  void end_hit();
  // Hits gathered so far.
  size_t count() const { return count_; }

 private:
  std::vector<SearchHit>& out_;
  size_t size_;
  size_t count_ = 0;
};

// A hit's fields as a search holds them in its own buffers, so a hit in
// the reply form is encoded without copying each field into a record first.
struct SearchHitFields {
  std::string_view session_id, provider_id, project_path;
  std::optional<std::string_view> title;
  std::string_view matched_text, context;
  std::optional<std::string_view> timestamp;
};

// Appends the hit as the reply encoder writes the record: field by field in
// declaration order.
void append_search_hit(std::string& out, const ProviderSearchResult& hit);
void append_search_hit(std::string& out, const SearchHitFields& hit);
// The same in two parts: the fields up to the title, which every hit of
// one session shares (a search may encode them once per session), and the
// rest with the closing brace.
void append_search_hit_head(std::string& out, std::string_view session_id, std::string_view provider_id,
                            std::string_view project_path, const std::optional<std::string_view>& title);
void append_search_hit_tail(std::string& out, std::string_view matched_text, std::string_view context,
                            const std::optional<std::string_view>& timestamp);
// A hit names its session as the listing's row of it does (`CliSession`):
// its id, agent, project (the agent's working directory, never the store's
// folder name) and title. A search takes the row from the listing's own
// reading of the file, so the two cannot drift apart.
void append_search_hit_head(std::string& out, const CliSession& session);
SearchHitFields search_hit_of(const CliSession& session, std::string_view matched_text,
                              const std::optional<std::string_view>& local_time);
// The hit in the asked form.
SearchHit make_search_hit(ProviderSearchResult hit, HitForm form);
SearchHit make_search_hit(const SearchHitFields& hit, HitForm form);
// The records of hits gathered in the record form.
std::vector<ProviderSearchResult> search_records(std::vector<SearchHit> hits);
// The reply "[...]" of hits in either form.
std::string search_reply(const std::vector<SearchHit>& hits);
// The same reply written to `out` as `search(emit)` hands the hits over.
// Nothing is written before the first hit, so a search that fails before
// it leaves `out` untouched.
Status<> write_search_reply(const TextOut& out,
                            const std::function<Status<>(const std::function<bool(SearchHit&)>&)>& search);

}  // namespace brinvel::providers
