#pragma once
// The events of the desktop pet's packs: how far an import has come.
#include "shell/event.h"

namespace brinvel::pet {

// {srcPath, phase, done, total, bytes}
inline constexpr shell::Event<Json> kImportProgressEvent{"pet-pack-import-progress"};

inline constexpr shell::EventDecl kPetEvents[] = {
    shell::declared(kImportProgressEvent),
};

}  // namespace brinvel::pet
