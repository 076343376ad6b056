#pragma once
// The recorded actions of a tab (loading an address, clicking, filling), as
// the page monitor reports them, and their replay, which repairs failed
// clicks through the link address or the visible text of the clicked
// element; a replay takes the tab's own recording or a list its caller passes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "browser/bridge.h"

namespace brinvel::browser {

// The actions without those aimed at the program's own page elements.
std::vector<Json> replayable_actions(const std::vector<Json>& actions);
// The steps a replay of the tab takes: those given, or else the tab's own
// recording (which its pages fill), without the program's own elements.
std::vector<Json> replayed_steps(const std::string& label, const std::optional<std::vector<Json>>& given);
// The test script written from the actions.
std::string recorded_flow_script(const std::vector<Json>& actions);

R<Json> browser_recording_get(const std::string& label);
R<Json> browser_recording_clear(const std::string& label);
R<Json> browser_recording_replay_body(shell::AppHandle& app, const std::string& label,
                                      const std::optional<std::vector<Json>>& actions,
                                      std::optional<std::uint64_t> delay_ms);

}  // namespace brinvel::browser
