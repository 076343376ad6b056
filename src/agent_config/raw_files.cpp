/*
 * Maps each editable agent file to its format and its local and remote paths, then reads or writes
 * it through the workspace layer. Writes pass a format check first; reads do not, so a broken file
 * can still be opened and repaired.
 */
#include "agent_config/raw_files.h"

#include "base/toml.h"

#include "remote/workspace_file.h"
#include "agents/paths.h"
#include "base/json.h"
#include "base/text.h"

namespace brinvel::agent_config {

namespace {

enum class Format { Json, Toml };

struct RawSpec {
  Format format;
  remote::WorkspaceFile file;
};

Result<RawSpec> spec_of(RawFile f) {
  switch (f) {
    case RawFile::OpenCodeAuth: {
      TRY_ASSIGN(auto p, agents::opencode_auth_json_path());
      // The local path is resolved for remote workspaces too, so its failure stops both.
      return RawSpec{Format::Json,
                     {p, std::string(agents::kOpenCodeRemoteDataDir) + "/auth.json", "auth.json", remote::Privacy::Secret}};
    }
    case RawFile::KimiConfig: {
      TRY_ASSIGN(auto p, agents::kimi_config_toml_path());
      return RawSpec{Format::Toml, {p, std::string(agents::kKimiRemoteHome) + "/config.toml", "config.toml", remote::Privacy::Secret}};
    }
    case RawFile::GrokConfig: {
      TRY_ASSIGN(auto p, agents::grok_config_toml_path());
      return RawSpec{Format::Toml, {p, std::string(agents::kGrokRemoteHome) + "/config.toml", "config.toml", remote::Privacy::Secret}};
    }
  }
  // Reached only by a value outside the enumerators; the switch has no default.
  return err("未知文件");
}

Status<> check_format(const RawSpec& spec, const std::string& content) {
  // Empty text is not valid JSON, so without this exit auth.json could not be blanked.
  if (text::trim(content).empty()) return ok_unit();
  if (spec.format == Format::Json) {
    if (auto parsed = parse_json(content); !parsed.ok())
      return AppError::invalid_input(spec.file.name + " 的内容" + parsed.error().message() + "，未写入");
    return ok_unit();
  }
  // The TOML parser throws where the JSON one returns a result; both become a returned error.
  try {
    [[maybe_unused]] auto parsed = parse_toml(content);
  } catch (const toml::parse_error& e) {
    return err(spec.file.name + " 的内容" + toml_parse_failure(e) + "，未写入");
  }
  return ok_unit();
}

}  // namespace

Result<std::string> read_raw_agent_file(RawFile file, const remote::RemoteShells* hosts,
                                        const std::optional<std::string>& workspace_id) {
  TRY_ASSIGN(auto spec, spec_of(file));
  return remote::read_workspace_file(hosts, remote::workspace_or_local(workspace_id), spec.file);
}

Status<> write_raw_agent_file(RawFile file, const remote::RemoteShells* hosts,
                              const std::optional<std::string>& workspace_id, const std::string& content) {
  TRY_ASSIGN(auto spec, spec_of(file));
  // Must precede the write, so refused text leaves the stored file untouched.
  TRY(check_format(spec, content));
  return remote::write_workspace_file(hosts, remote::workspace_or_local(workspace_id), spec.file, content);
}

}  // namespace brinvel::agent_config
