#pragma once
// The events of the desktop pet's packs: how far an import has come.
#include <cstdint>
#include <string>

#include "base/json.h"
#include "shell/event.h"

namespace brinvel::pet {

// How far a running import got: entries read and bytes kept while unpacking
// ("unpack"), then images decoded of all ("check").
struct PetImportProgress {
  std::string src_path;
  std::string phase;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint64_t bytes = 0;
  static constexpr auto fields =
      std::make_tuple(field("srcPath", &PetImportProgress::src_path), field("phase", &PetImportProgress::phase),
                      field("done", &PetImportProgress::done), field("total", &PetImportProgress::total),
                      field("bytes", &PetImportProgress::bytes));
};

inline constexpr shell::Event<PetImportProgress> kImportProgressEvent{"pet-pack-import-progress"};

inline constexpr shell::EventDecl kPetEvents[] = {
    shell::declared(kImportProgressEvent),
};

}  // namespace brinvel::pet
