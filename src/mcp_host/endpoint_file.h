#pragma once
// The endpoint file: where the companion brinvel-mcp (and any client that
// reads it) finds the running host — its URLs and the install token. It holds
// a credential, so it exists only with mode 0600. Files that numbered
// instances no longer running left behind are swept away after a day.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace brinvel::mcp_host {

namespace stdfs = std::filesystem;

struct EndpointFileContent {
  std::optional<std::uint32_t> instance;
  std::string rpc_url, mcp_url, token;
};
// {"instance_id", "mcpUrl", "token", "url"}, two-space indentation.
std::string endpoint_file_text(const EndpointFileContent& content);

// Writes the file at `path` (parent directories created); mode 0600 from the
// first byte on. Answers the path; a failure's text says what failed.
Result<stdfs::path> write_mcp_endpoint_file(const stdfs::path& path, const EndpointFileContent& content);

// The right to write one instance's endpoint file: an advisory lock on the
// file's ".lock" beside it, held while the owner lives. Only one process per
// instance owns the file (two runners of one instance would otherwise
// overwrite each other's and leave it naming a port that died with the
// other); the owner removes what it wrote when it lets go, so the file never
// outlives the port it names.
class EndpointFileOwner {
 public:
  // Fails, naming the file, when another process owns it.
  static Result<EndpointFileOwner> claim(const stdfs::path& file);
  EndpointFileOwner(EndpointFileOwner&& o) noexcept;
  EndpointFileOwner& operator=(EndpointFileOwner&&) = delete;
  ~EndpointFileOwner();
  Result<stdfs::path> write(const EndpointFileContent& content);
  const stdfs::path& path() const { return file_; }

 private:
  EndpointFileOwner(stdfs::path file, int lock_fd) : file_(std::move(file)), lock_fd_(lock_fd) {}
  stdfs::path file_;
  int lock_fd_ = -1;
  bool written_ = false;
};
// "{file}.lock"
stdfs::path endpoint_lock_file(const stdfs::path& file);
// Whether a process (this one included) owns the file now; none when that
// cannot be looked at.
std::optional<bool> endpoint_file_owned(const stdfs::path& file);

// chmod 0600; a failure is only a warning.
void restrict_file_mode(const stdfs::path& path);

struct OrphanEndpointFile {
  std::string path;
  std::uint32_t instanceId = 0;
  std::uint64_t ageSecs = 0;
  static constexpr auto fields =
      std::make_tuple(field("path", &OrphanEndpointFile::path), field("instanceId", &OrphanEndpointFile::instanceId),
                      field("ageSecs", &OrphanEndpointFile::ageSecs));
};
struct SweepResult {
  std::vector<std::string> deleted;
  std::vector<OrphanEndpointFile> kept;
};
// Endpoint files of other numbered instances whose lock nobody holds: kept
// while younger than a day, deleted after.
SweepResult sweep_stale_endpoint_files(const stdfs::path& data_dir, std::optional<std::uint32_t> own_instance);

}  // namespace brinvel::mcp_host
