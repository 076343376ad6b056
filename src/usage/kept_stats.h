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
  std::shared_ptr<const FileStats> stats;
  // Its bytes in the kept file (encode_kept_file), when already made: a scan
  // encodes each file on the thread that read it, so writing the kept file
  // after a count is a concatenation, not a second pass over every figure.
  std::shared_ptr<const std::string> encoded;
};

struct KeptStats {
  // The overview of the store whose files gave `fingerprint`.
  std::optional<std::pair<std::uint64_t, TokenStatsOverview>> overview;
  std::vector<KeptFile> files;
};

// What a kept figure depends on besides its file: the format's and the price
// tables' versions and the local time zone (TZ and the zone file it names or
// /etc/localtime, by identity and time).
std::string kept_stats_context();

// The bytes of a kept file, and back. Decoding answers none for bytes of
// another version or context or that are damaged in any way; with
// `with_files` false only the overview is decoded (the files' part is still
// checked by the digest).
std::string encode_kept_stats(std::string_view context, const KeptStats& kept);
// One file's part of those bytes (its `encoded` is not consulted).
std::string encode_kept_file(const KeptFile& file);
std::optional<KeptStats> decode_kept_stats(std::string_view bytes, std::string_view context, bool with_files);

// The file read and decoded; none when it is missing or not to be trusted.
std::optional<KeptStats> read_kept_stats(const std::filesystem::path& file, std::string_view context,
                                         bool with_files);
// Written atomically; a failure is only logged by the caller (a cache).
Status<> write_kept_stats(const std::filesystem::path& file, std::string_view context, const KeptStats& kept);

}  // namespace brinvel::usage
