// Commands of the guidance blocks in the agents' instruction files.
#include "base/content_arg.h"
#include "base/path_arg.h"
#include "app/guidance.h"
#include "app/module.h"

namespace brinvel::commands {

namespace {
// The kind arrives as "claude_code" or {"claude_code": ...}; a bad one fails
// like any argument that does not decode.
template <class F>
auto with_kind(const char* command, const Json& kind, F&& f) -> decltype(f(app::GuidanceKind::ClaudeCode)) {
  // A kind that does not resolve returns here, before f is called, so the handlers below only ever
  // receive a decoded kind. The error goes out as f's own return type, which is why each callable
  // passed in has to return a Result.
  auto k = app::resolve_guidance_target(kind);
  if (!k.ok()) return err(detail::argument_failure(command, "kind", k.error()));
  return f(*k);
}
}  // namespace

// The params of each command line up one for one with its handler's parameters, so a change to
// either has to be made in both.
void register_app_guidance_commands(CommandTable& t) {
  using app::InstanceState;
  t.add("guidance_target", Kind::Inline, params(State<InstanceState>{"state"}, Arg<Json>{"kind"}),
        [](InstanceState& s, Json kind) {
          // Capturing s by reference works because with_kind calls the lambda before it returns
          // and does not keep it.
          return with_kind("guidance_target", kind, [&](app::GuidanceKind k) { return app::guidance_target(s, k); });
        });
  t.add("guidance_suggestion", Kind::Inline, params(Arg<Json>{"kind"}), [](Json kind) {
    // The return type is spelled out because guidance_body gives a plain string, and with_kind
    // could not return an error through that.
    return with_kind("guidance_suggestion", kind,
                     [](app::GuidanceKind k) -> Result<std::string> { return app::guidance_body(k); });
  });
  t.add("apply_guidance", Kind::Inline,
        params(State<InstanceState>{"state"}, Arg<Json>{"kind"}, Arg<FilePath>{"guidancePath"},
               Arg<Content>{"body"}),
        [](InstanceState& s, Json kind, std::string path, std::string body) {
          return with_kind("apply_guidance", kind,
                           [&](app::GuidanceKind k) { return app::apply_guidance(s, k, path, body); });
        });
  t.add("guidance_update_notice", Kind::Inline, params(State<InstanceState>{"state"}, AppCtx{}),
        [](InstanceState& s, shell::AppHandle& app) {
          return app::guidance_update_notice(s, platform::settings_store(app).get());
        });
  // The signature comes from the caller and is not recomputed here, so the dismissal applies to
  // the one the caller names.
  t.add("dismiss_guidance_notice", Kind::Inline,
        params(State<platform::SettingsStore>{"state"}, Arg<std::string>{"signature"}),
        [](platform::SettingsStore& store, std::string signature) { return app::dismiss_guidance_notice(store, signature); });
}

}  // namespace brinvel::commands
