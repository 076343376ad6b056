/*
 * Lets agents list the local Claude Code profiles and make one active. Both tools open the
 * database from the call's context and read the same list through local_profiles, so an agent can
 * switch only to a profile it could also have listed. Storage failures are turned into tool errors
 * on the way out.
 */
#include "api_profiles/mcp_tools.h"

#include <algorithm>

#include "api_profiles/store.h"

namespace brinvel::api_profiles {

namespace {

using mcp_tool::ToolContext;
using mcp_tool::ToolError;
using mcp_tool::ToolResult;

// Translates the store's error type into ToolError, so that the handlers can pass failures on with
// TRY_ASSIGN. The vector is moved out only after the ok check.
Result<std::vector<db::ApiProfile>, ToolError> local_profiles(const db::Database& db) {
  auto list = list_claude_code_profiles_local(db);
  if (!list.ok()) return mcp_tool::storage_error(list.error());
  return std::move(list).value();
}

// A new profile field stays hidden from agents until it is named in the object below. With no
// profiles the answer is an empty array, not an error.
ToolResult list_profiles_tool(const ToolContext& ctx, const mcp_tool::NoArgs&) {
  TRY_ASSIGN(auto db, mcp_tool::tool_database(ctx));
  TRY_ASSIGN(auto list, local_profiles(*db));
  Json out = Json::array();
  // Member by member: the key and the login payload never leave the host.
  for (const auto& p : list)
    out.push_back(Json{{"authType", p.auth_type},
                       {"baseUrl", p.base_url},
                       {"id", p.id},
                       {"isActive", p.is_active},
                       {"keyAuthType", p.key_auth_type},
                       {"model", p.model},
                       {"name", p.name},
                       {"provider", p.provider},
                       {"toolId", p.tool_id}});
  return Json{{"profiles", out}};
}

ToolResult switch_profile_tool(const ToolContext& ctx, const mcp_tool::IdOnly& args) {
  const auto* id = &args.id;
  TRY_ASSIGN(auto db, mcp_tool::tool_database(ctx));
  TRY_ASSIGN(auto list, local_profiles(*db));
  auto it = std::find_if(list.begin(), list.end(), [&](const db::ApiProfile& p) { return p.id == *id; });
  // An id outside the local list stops here with NotFound, before anything is written.
  if (it == list.end()) return ToolError{ToolError::Kind::NotFound, "profile " + *id + " 不存在"};
  if (auto r = activate_claude_code_profile_local(*db, *id); !r.ok()) return mcp_tool::storage_error(r.error());
  // The iterator points into the list read before activation, so these are the values from that
  // moment; the handler does not read the row again.
  return Json{{"id", it->id},
              {"model", it->model},
              {"name", it->name},
              {"note",
               "切换已在 DB 完成；OAuth envelope 重建需要用户在 Brinvel UI 切一次（GUI 路径含工具特定的 auth.json 还原逻辑）"},
              {"provider", it->provider},
              {"switched", true}};
}

}  // namespace

void register_api_profile_tools(mcp_tool::ToolRegistry& registry) {
  registry.add(mcp_tool::tool<mcp_tool::NoArgs>(
                   "list_api_profiles",
                   "列所有 API Profile 头部（id/name/provider/baseUrl/model/isActive/toolId/authType）。**不返 apiKey "
                   "/ oauth payload**（红线，AI 永远拿不到）。AI 用这个回答「我配过哪些 profile」「当前用的哪个」。"),
               list_profiles_tool, mcp_tool::kLocalLibraryAccess);
  registry.add(
      mcp_tool::tool<mcp_tool::IdOnly>("switch_api_profile",
                                       "切换活跃的 API Profile（按 id）。改动型操作。注意：只在 DB 层切换，OAuth "
                                       "envelope 重建需要用户在 Brinvel UI 手动切一次（GUI 路径含工具特定的 auth.json "
                                       "还原逻辑）。返回 { switched, id, name, provider, model, note }。")
          // Only this computer's profiles are switched (`local_profiles`).
          .refers("id", mcp_tool::kLocalLibraryObject),
      switch_profile_tool, mcp_tool::kLocalLibraryAccess);
}

}  // namespace brinvel::api_profiles
