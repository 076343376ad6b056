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
Result<stdfs::path, std::string> write_mcp_endpoint_file(const stdfs::path& path, const EndpointFileContent& content);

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
