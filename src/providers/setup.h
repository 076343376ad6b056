#pragma once
#include "shell/app_handle.h"

namespace brinvel::providers {

// Builds the provider registry and registers it, with the agent toolchain
// over it and the tool store registered before (if any), as managed state; with
// `warm_path`, builds the enhanced PATH once on a thread of its own so that
// the first agent launch does not wait for the login shell.
void setup_providers(shell::AppHandle& app, bool warm_path);

}  // namespace brinvel::providers
