#pragma once
// The token statistics kept on disk between processes: each transcript's
// figures keyed by its path, size and modification time (to the nanosecond),
// and the last overview keyed by the fingerprint of the whole store, so that
// a new process counts only the files that changed since any process last
// read them.
//
// The file is a cache and is never trusted: it starts with a format version
// and the context every figure depends on beyond the files themselves (the
// price tables, the local time zone that cuts the days), and ends with a
// digest of everything before it. A file of another version or context, cut
// short, or whose digest does not match is ignored, and the next count
// writes it anew (atomically: a reader sees the old file or the new one).
//
// A file's figures are read where they lie (read_file_figures, ReplyCursor):
// an overview is summed from the mapped kept file and the parts a scan just
// encoded, without a decoded copy of every reply of the store, so that what
// a count holds stays small whatever the size of the store. Only a file that
// grew is decoded whole (decode_kept_file), to be read on from its mark.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "usage/token_stats.h"

namespace brinvel::usage {

struct KeptFile {
  std::string path;
  std::uint64_t size = 0;
  std::int64_t mtime_sec = 0, mtime_nsec = 0;
  // Decoded only where asked for (KeptRead::Figures).
  std::shared_ptr<const FileStats> stats;
  // Its bytes in the kept file (encode_kept_file), when already made: a scan
  // encodes each file on the thread that read it, so writing the kept file
  // after a count is a concatenation, not a second pass over every figure.
  KeptBytes encoded;
};

struct KeptStats {
  // The overview of the store whose files gave `fingerprint`.
  std::optional<std::pair<std::uint64_t, TokenStatsOverview>> overview;
  std::vector<KeptFile> files;
};

// How much of a kept file is taken: the overview alone (the files' part is
// not even read), the files' parts as they lie (their keys and bytes), or
// every file decoded as well.
enum class KeptRead { Overview, Parts, Figures };

// What a kept figure depends on besides its file: the format's and the price
// tables' versions and the local time zone (TZ and the zone file it names or
// /etc/localtime, by identity and time).
std::string kept_stats_context();

// The bytes of a kept file, and back. Decoding answers none for bytes of
// another version or context or that are damaged in any way (the files' part
// is checked by the digest even when only the overview is taken). The parts
// decoded view `bytes`, which must outlive them.
std::string encode_kept_stats(std::string_view context, const KeptStats& kept);
// One file's part of those bytes (its `encoded` is not consulted).
std::string encode_kept_file(const KeptFile& file);
std::optional<KeptStats> decode_kept_stats(std::string_view bytes, std::string_view context, KeptRead what);
// One part decoded whole; none when it is damaged.
std::optional<KeptFile> decode_kept_file(std::string_view part);

// One reply of a part, read in place (its texts view the part).
struct ReplyView {
  std::string_view key, date;
  std::uint64_t in = 0, out = 0, cache_creation = 0, cache_read = 0;
  double cost = 0;
  bool copied = false;
};

// What an overview needs of one file, read from its part: everything but the
// replies (left where they lie) and the read mark.
struct FileFigures {
  FileStats head;
  std::vector<std::string_view> dates;
  std::string_view replies;
  std::uint64_t reply_count = 0;
};
std::optional<FileFigures> read_file_figures(std::string_view part);

// The replies of a file's figures, one after the other.
class ReplyCursor {
 public:
  explicit ReplyCursor(const FileFigures& f) : f_(f), rest_(f.replies), left_(f.reply_count) {}
  // False at the end (or at damage, which the digests have ruled out).
  bool next(ReplyView& r);

 private:
  const FileFigures& f_;
  std::string_view rest_;
  std::uint64_t left_;
};

// The file read and decoded; none when it is missing or not to be trusted.
// The parts taken view the file's mapping, which they keep alive.
std::optional<KeptStats> read_kept_stats(const std::filesystem::path& file, std::string_view context, KeptRead what);
// Written atomically; a failure is only logged by the caller (a cache).
Status<> write_kept_stats(const std::filesystem::path& file, std::string_view context, const KeptStats& kept);

}  // namespace brinvel::usage
