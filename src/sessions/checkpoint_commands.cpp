// Checkpoint commands: snapshots of an agent session's transcript.
#include "platform/app_state.h"
#include "sessions/module.h"
#include "providers/registry.h"
#include "sessions/checkpoints.h"

namespace brinvel::commands {

// Each entry lists its parameters in the order the lambda takes them. State and registry are
// supplied by the application, while the Arg entries name the values sent by the caller.
void register_checkpoint_commands(CommandTable& t) {
  using platform::AppState;
  namespace ss = sessions;
  using S = State<AppState>;
  using Reg = State<providers::ProviderRegistry>;

  // Needs the registry to find the agent's transcript and `data_dir` to store the copy.
  t.add("create_checkpoint", Kind::Inline, params(S{"state"}, Reg{"registry"}, Arg<ss::CreateCheckpointInput>{"input"}),
        [](AppState& s, providers::ProviderRegistry& r, ss::CreateCheckpointInput in) {
          return ss::create_checkpoint(s.db, s.data_dir, r, in);
        });
  // `sessionId` is matched against the checkpoint's `session_id`, not its `claude_session_id`.
  t.add("list_checkpoints", Kind::Inline, params(S{"state"}, Arg<std::string>{"sessionId"}),
        [](AppState& s, std::string id) { return ss::list_checkpoints(s.db, id); });
  t.add("restore_checkpoint", Kind::Inline, params(S{"state"}, Reg{"registry"}, Arg<std::string>{"checkpointId"}),
        [](AppState& s, providers::ProviderRegistry& r, std::string id) { return ss::restore_checkpoint(s.db, r, id); });
  // Works from the snapshot path stored with the checkpoint, so it needs no registry.
  t.add("delete_checkpoint", Kind::Inline, params(S{"state"}, Arg<std::string>{"checkpointId"}),
        [](AppState& s, std::string id) { return ss::delete_checkpoint(s.db, id); });
}

}  // namespace brinvel::commands
