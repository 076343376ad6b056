// The desktop pet: its rows (settings record, packs, memories). It needs no
// state of its own; the rows reach the database through AppState.
#include "pet/module.h"
#include "pet/event_decls.h"
#include "pet/setting_decls.h"

namespace brinvel::commands {

Module pet_module() {
  return Module{
      .name = "pet",
      .commands = register_pet_commands,
      .steps = {},
      .jobs = {},
      .settings = {pet::kPetSettings},
      .events = {pet::kPetEvents},
  };
}

}  // namespace brinvel::commands
