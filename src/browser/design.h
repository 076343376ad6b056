#pragma once
// Design mode: the user points at an element of a tab's page and the page
// posts a description of it (selector, place in the tree, box, styles, HTML),
// which the program hands to every window as "browser://design-pick".
#include <string>

#include "browser/bridge.h"

namespace brinvel::browser {

inline constexpr std::size_t kPickLimit = 262144;

S browser_design_mode_start(shell::AppHandle& app, const std::string& label);
S browser_design_mode_stop(shell::AppHandle& app, const std::string& label);
// `caller`: the label of the web view that invoked the command.
S embed_design_pick(shell::AppHandle& app, const std::string& caller, const std::string& payload);
bool in_design_mode(const std::string& label);

}  // namespace brinvel::browser
