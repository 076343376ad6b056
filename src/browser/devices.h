#pragma once
// Device presets and the device a tab shows as. On this engine emulation has
// one real effect: the tab's web view shrinks to the device frame, so the
// page's responsive layout renders at that size; user agent, touch and pixel
// ratio stay the engine's, and the results say so.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "browser/bridge.h"

namespace brinvel::browser {

struct DevicePreset {
  std::string id, label, user_agent;
  double dpr = 1;
  std::uint32_t width = 0, height = 0;
  bool mobile = false;
};
const std::vector<DevicePreset>& device_presets();
std::optional<DevicePreset> find_device_preset(const std::string& id);
bool is_desktop_device_id(const std::string& id);

struct DeviceMode {
  std::string id, label, user_agent;
  double dpr = 1;
  std::uint32_t width = 0, height = 0;
  bool landscape = false;
  bool mobile = false;
};
Json to_json(const DeviceMode& m);
std::optional<DeviceMode> device_mode_from_preset(const std::string& id);
void put_device_mode(const std::string& label, const std::optional<DeviceMode>& mode);
std::optional<DeviceMode> device_mode_for_label(const std::string& label);
void set_forced_desktop(const std::string& label, bool forced);
bool is_forced_desktop(const std::string& label);
void forget_tab_device_state(const std::string& label);

// Places the active tab again in the host window (the interface asks after a resize).
S browser_reposition_active(shell::AppHandle& app);

R<Json> browser_get_device(const std::string& label);
Json browser_device_presets();

struct SetDeviceArgs {
  std::optional<std::string> device;
  std::optional<bool> landscape;
  std::optional<std::uint32_t> width, height;
  std::optional<double> dpr;
  std::optional<std::string> ua;
  std::optional<bool> reload;
};
R<Json> browser_set_device_body(shell::AppHandle& app, const std::string& label, const SetDeviceArgs& args);
R<Json> browser_emulate_mobile_body(shell::AppHandle& app, const std::string& label, bool enabled,
                                    std::optional<std::uint32_t> width, std::optional<std::uint32_t> height,
                                    std::optional<std::string> ua);

}  // namespace brinvel::browser
