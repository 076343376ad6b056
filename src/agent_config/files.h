#pragma once
// What the agents' writers here share, kept below the subsystems so that the
// Codex configuration's raw editors write a workspace's files the same way
// (remote/workspace_file.h).
#include "remote/workspace_file.h"

namespace brinvel::agent_config {

namespace stdfs = std::filesystem;

using remote::object_for_rewrite;
using remote::Privacy;
using remote::read_text_if_exists;
using remote::read_workspace_file;
using remote::replace_file;
using remote::resolve_remote_path;
using remote::rewrite_file;
using remote::sorted_json_text;
using remote::workspace_or_local;
using remote::write_workspace_file;
using remote::WorkspaceFile;

}  // namespace brinvel::agent_config
