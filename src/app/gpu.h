#pragma once
#include <filesystem>
#include <optional>

#include "base/result.h"

namespace brinvel::app {

// "disable_gpu.flag" in the parent of the log directory; none when that has no parent.
std::optional<std::filesystem::path> gpu_flag_path();
bool get_gpu_acceleration_disabled();
Status<> set_gpu_acceleration_disabled(bool disabled);
// At start-up: with the flag present, web views render in software.
void apply_gpu_switch();

}  // namespace brinvel::app
