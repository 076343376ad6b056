#pragma once
// The key-profile rows of one agent's family (Gemini, OpenCode): create, update
// and delete with the agent's own texts, over the one profile store.
#include <optional>
#include <string>
#include <string_view>

#include "agents/agent.h"
#include "api_profiles/store.h"

namespace brinvel::agent_config {

struct ProfileFamily {
  std::string_view tool_id;  // the agent's id, e.g. agents::kGemini.id
  const char* label;    // "Gemini": "创建 Gemini 配置后无法查询到记录", "Gemini 配置 '{}' 不存在"
};

struct ProfileFields {
  std::string name;
  std::string provider;
  std::string api_key;
  std::string base_url;
  std::string model;
  bool use_proxy = false;
};

// Inserts a new, inactive key profile of the family in the workspace and reads it back.
Result<db::ApiProfile> create_family_profile(const db::Database& db, const ProfileFamily& family,
                                             const ProfileFields& fields, const std::string& workspace_id);
// Rewrites the row's fields (key presentation "auto") and answers the row as now stored.
Result<db::ApiProfile> update_family_profile(const db::Database& db, const ProfileFamily& family,
                                             const std::string& id, const ProfileFields& fields);
Status<> delete_family_profile(const db::Database& db, const ProfileFamily& family, const std::string& id);

}  // namespace brinvel::agent_config
