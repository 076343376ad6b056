// The desktop pet's rows: its settings record, its packs and its memories.
#include "base/path_arg.h"
#include "pet/event_decls.h"
#include "pet/module.h"
#include "pet/config.h"
#include "pet/memory.h"
#include "pet/packs.h"
#include "platform/app_state.h"
#include "platform/lifecycle.h"
#include "base/runtime.h"

#include <chrono>
#include <thread>

namespace brinvel::commands {

namespace {

using platform::AppState;
using S = State<AppState>;

std::filesystem::path packs_root(const AppState& s) { return s.instance_dir / "pet-packs"; }


// The pet's windows float: undecorated, transparent, above the others, out
// of the task bar, with no frame to resize or shadow to cast.
shell::WindowOptions floating_pet_window(const char* label) {
  shell::WindowOptions o;
  o.label = label;
  o.url = std::string("index.html#/") + label;
  o.title = "Desktop pet";
  o.decorations = false;
  o.transparent = true;
  o.always_on_top = true;
  o.skip_taskbar = true;
  o.resizable = false;
  o.shadow = false;
  return o;
}

// The pet's own window: small, at its saved place when it has one; shown
// again when it exists.
Result<Json> show_pet_window(AppState& s, shell::AppHandle& app) {
  if (auto w = app.get_window("desktop-pet")) {
    if (auto r = w->show(); !r.ok()) return err(r.error());
    return Json(true);
  }
  shell::WindowOptions o = floating_pet_window("desktop-pet");
  o.width = 220;
  o.height = 260;
  if (auto config = pet::get_config(s.db); config.ok()) {
    const auto& c = config.value();
    if (c["posX"].is_number() && c["posY"].is_number() && c["posX"].get<double>() >= 0 && c["posY"].get<double>() >= 0) {
      o.x = c["posX"].get<double>();
      o.y = c["posY"].get<double>();
    } else {
      o.center = true;
    }
  }
  if (auto w = app.create_window(o); !w.ok()) return err(w.error());
  return Json(false);
}

// The pet's full-screen effect: a transparent window over the whole primary
// monitor that never takes the keyboard or the mouse, gone after 5 s. True
// when a new one opened, false while one still shows. A test driver sets the
// time with BRINVEL_TEST_PET_EFFECT_MS (100 ms to one hour), so that it sees
// the effect on a busy machine and still watches it close by itself.
inline constexpr std::chrono::milliseconds kUltimateFor{5000};

std::chrono::milliseconds ultimate_duration() {
  return platform::test_duration_override("BRINVEL_TEST_PET_EFFECT_MS", 100, 3600 * 1000).value_or(kUltimateFor);
}

Result<Json> show_pet_ultimate(shell::AppHandle& app) {
  if (app.get_window("pet-ultimate")) return Json(false);
  shell::WindowOptions o = floating_pet_window("pet-ultimate");
  o.cover_monitor = true;
  o.ignore_cursor = true;
  o.focus = false;
  auto w = app.create_window(o);
  if (!w.ok()) return err(w.error());
  std::weak_ptr<shell::Window> shown = w.value();
  Runtime::global().spawn_blocking([&app, shown, lasts = ultimate_duration()] {
    std::this_thread::sleep_for(lasts);
    // Only this effect's window: a later one has its own time.
    auto current = app.get_window("pet-ultimate");
    if (current && current == shown.lock()) (void)current->destroy();
  });
  return Json(true);
}

}  // namespace

void register_pet_commands(CommandTable& t) {
  t.add("pet_get_config", Kind::Inline, params(S{"state"}), [](AppState& s) { return pet::get_config(s.db); });
  t.add("pet_set_config", Kind::Inline, params(S{"state"}, Arg<Json>{"config"}),
        [](AppState& s, Json config) -> Result<Json> {
          auto rows = pet::encode_config(config);
          if (!rows.ok()) return err(detail::argument_failure("pet_set_config", "config", rows.error()));
          if (auto w = pet::set_config(s.db, rows.value()); !w.ok()) return err(w.error().text());
          return Json(nullptr);
        });

  t.add("pet_window_show", Kind::Task, params(S{"state"}, AppCtx{}),
        [](AppState& s, shell::AppHandle& app) { return show_pet_window(s, app); });
  t.add("pet_ultimate_show", Kind::Task, params(AppCtx{}), [](shell::AppHandle& app) { return show_pet_ultimate(app); });
  t.add("pet_pack_list", Kind::Inline, params(S{"state"}),
        [](AppState& s) { return pet::list_pet_packs(packs_root(s)); });
  // Unpacking and decoding a pack takes a while: off the window's thread,
  // telling how far it got.
  t.add("pet_pack_import", Kind::Blocking, params(S{"state"}, AppCtx{}, Arg<FileOrFolderPath>{"srcPath"}),
        [](AppState& s, shell::AppHandle& app, std::string src) {
          return pet::import_pet_pack(packs_root(s), src, [&app, &src](const pet::ImportProgress& p) {
            (void)app.emit(pet::kImportProgressEvent, {src, p.phase, p.done, p.total, p.bytes});
          });
        });
  t.add("pet_pack_export", Kind::Inline, params(S{"state"}, Arg<std::string>{"id"}, Arg<AnyPath>{"destPath"}),
        [](AppState& s, std::string id, std::string dest) -> Result<Json> {
          TRY(pet::export_pet_pack(packs_root(s), id, dest));
          return Json(nullptr);
        });
  t.add("pet_pack_delete", Kind::Inline, params(S{"state"}, Arg<std::string>{"id"}),
        [](AppState& s, std::string id) { return pet::delete_pet_pack(packs_root(s), id); });

  t.add("pet_memory_list", Kind::Inline, params(S{"state"}), [](AppState& s) -> Result<Json> {
    TRY_ASSIGN(auto all, pet::list_memories(s.db));
    Json out = Json::array();
    for (const auto& m : all) out.push_back(pet::to_json(m));
    return out;
  });
  t.add("pet_memory_count", Kind::Inline, params(S{"state"}), [](AppState& s) { return pet::count_memories(s.db); });
  t.add("pet_memory_create", Kind::Inline, params(S{"state"}, Arg<Json>{"input"}),
        [](AppState& s, Json input) -> Result<Json> {
          auto in = pet::decode_memory_input(input);
          if (!in.ok()) return err(detail::argument_failure("pet_memory_create", "input", in.error()));
          auto m = pet::create_memory(s.db, in.value());
          if (!m.ok()) return err(m.error().text());
          return pet::to_json(m.value());
        });
  t.add("pet_memory_delete", Kind::Inline, params(S{"state"}, Arg<std::string>{"id"}),
        [](AppState& s, std::string id) { return pet::delete_memory(s.db, id); });
  t.add("pet_memory_set_pinned", Kind::Inline, params(S{"state"}, Arg<std::string>{"id"}, Arg<bool>{"pinned"}),
        [](AppState& s, std::string id, bool pinned) { return pet::set_memory_pinned(s.db, id, pinned); });
  t.add("pet_memory_clear", Kind::Inline, params(S{"state"}), [](AppState& s) { return pet::clear_memories(s.db); });
}

}  // namespace brinvel::commands
