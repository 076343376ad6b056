// The updater rows: the check of the feeds, the pending update's sources and
// their probe, the download (start, pause, resume, cancel, state) and the
// installation of the package whose signature checks out.
#include "updates/module.h"
#include "platform/paths.h"
#include "updates/updater.h"

namespace brinvel::commands {

namespace {

namespace up = updates;
using U = State<up::Updater>;

// Passes an error on unchanged; otherwise converts the elements in their order, so an empty vector
// answers [] and not null.
template <class T>
Result<Json> list_json(Result<std::vector<T>> r) {
  if (!r.ok()) return err(r.error());
  Json out = Json::array();
  for (const auto& x : r.value()) out.push_back(up::to_json(x));
  return out;
}

}  // namespace

// Each row names its arguments in params() in the same order as its lambda takes them, so the two
// lists must change together. The rid is the number under which the updater looks up a pending
// update.
void register_updates_commands(CommandTable& t) {
  t.add("updater_check", Kind::Blocking, params(U{"state"}),
        [](up::Updater& u) { return u.check(platform::kVersion); });
  // The explicit Result<bool> answers whether release() accepted the rid, as a plain value and not
  // as an error.
  t.add("updater_release", Kind::Inline, params(U{"state"}, Arg<std::uint32_t>{"rid"}),
        [](up::Updater& u, std::uint32_t rid) { return Result<bool>(u.pending().release(rid)); });
  t.add("updater_dl_sources", Kind::Inline, params(U{"state"}, Arg<std::uint32_t>{"rid"}),
        [](up::Updater& u, std::uint32_t rid) { return list_json(u.sources(rid)); });
  t.add("updater_dl_probe_sources", Kind::Blocking, params(U{"state"}, Arg<std::uint32_t>{"rid"}),
        [](up::Updater& u, std::uint32_t rid) { return list_json(u.probe(rid)); });
  t.add("updater_dl_state", Kind::Inline, params(U{"state"}),
        [](up::Updater& u) { return u.state(); });
  t.add("updater_dl_start", Kind::Blocking,
        params(U{"state"}, Arg<std::uint32_t>{"rid"}, Arg<std::optional<std::uint64_t>>{"sourceIndex"},
               Arg<std::optional<bool>>{"restart"}),
        [](up::Updater& u, std::uint32_t rid, std::optional<std::uint64_t> index, std::optional<bool> restart) {
          // Both options may be left out: a call with only a rid becomes start(rid, 0, false), the
          // first source with any partial file kept.
          return u.start(rid, index.value_or(0), restart.value_or(false));
        });
  t.add("updater_dl_pause", Kind::Inline, params(U{"state"}),
        [](up::Updater& u) { return u.pause(); });
  t.add("updater_dl_resume", Kind::Blocking, params(U{"state"}, Arg<std::uint32_t>{"rid"}),
        [](up::Updater& u, std::uint32_t rid) { return u.resume(rid); });
  t.add("updater_dl_cancel", Kind::Blocking, params(U{"state"}),
        [](up::Updater& u) { return u.cancel(); });
  t.add("updater_dl_install", Kind::Blocking, params(U{"state"}, Arg<std::uint32_t>{"rid"}),
        [](up::Updater& u, std::uint32_t rid) -> Result<Json> {
          // Only a failure carries information here; success is answered as JSON null, whatever
          // value the result holds.
          auto r = u.install(rid);
          if (!r.ok()) return err(r.error());
          return Json(nullptr);
        });
}

}  // namespace brinvel::commands
