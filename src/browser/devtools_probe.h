#pragma once
// The diagnostic probe of whether a tab's web view can expose a DevTools
// endpoint: a test view "embed-spike" placed in the main window's top right
// corner, and 3 s later one look at the DevTools listing on 127.0.0.1:9334,
// whose outcome goes to "brinvel-embed-spike.txt" in the temporary folder;
// then the view is closed. This engine takes no remote-debugging arguments and
// opens no such port, so the report says that the port did not answer and
// why. The view is no tab: agents neither list nor drive it. Without a main
// window on screen nothing is placed, probed or written.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "browser/bridge.h"

namespace brinvel::browser {

inline constexpr const char* kSpikeLabel = "embed-spike";
inline constexpr const char* kSpikeReportFile = "brinvel-embed-spike.txt";
inline constexpr std::uint16_t kSpikePort = 9334;
// The probe's view among the child views: not one the agents' tools see.
inline bool probe_view(std::string_view label) { return label == kSpikeLabel; }

// Places the view and starts the probe; answers at once.
R<std::string> embed_spike(shell::AppHandle& app);
std::filesystem::path embed_spike_report_path();
// The wait before the probe looks (tests).
void set_embed_spike_delay_for_tests(std::chrono::milliseconds delay);

}  // namespace brinvel::browser
