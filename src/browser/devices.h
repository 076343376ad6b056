#pragma once
// Device presets and the device a tab shows as. On this engine emulation has
// two real effects: the tab's web view shrinks to the device frame, so the
// page's responsive layout renders at that size, and its pages get the
// device's user agent; touch and pixel ratio stay the engine's, and the
// results say so.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "browser/bridge.h"
#include "platform/settings_store.h"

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
// A device mode as the interface reads it.
struct DeviceModeView {
  std::string id, label;
  std::uint32_t width = 0, height = 0;
  double dpr = 1;
  bool landscape = false;
  bool mobile = false;
  static constexpr auto fields = std::make_tuple(
      field("id", &DeviceModeView::id), field("label", &DeviceModeView::label), field("width", &DeviceModeView::width),
      field("height", &DeviceModeView::height), field("dpr", &DeviceModeView::dpr),
      field("landscape", &DeviceModeView::landscape), field("mobile", &DeviceModeView::mobile));
};
DeviceModeView device_mode_view(const DeviceMode& m);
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

// --- the device a tab opens with --------------------------------------------------
// The key of a site's device preference: "scheme://host[:port]" of a web
// address (the port only when it is not the scheme's own), "file://" and the
// folder of a file address (a drive letter in lower case); none otherwise.
std::optional<std::string> site_pref_key(std::string_view address);
// The device id stored for a site in `browser.deviceModePrefs`; none when
// nothing usable is stored or there is no store.
std::optional<std::string> site_device_pref(platform::SettingsStore* settings, const std::string& key);
// Stores (or, for a blank device, removes) a site's device; an address
// without a site key changes nothing.
S browser_set_device_pref(platform::SettingsStore* settings, const std::string& url, const std::string& device);
// Before a tab's web view is made: the site's remembered device, a phone
// for a project built with a mobile framework, or for a mobile host name
// ("m.", "h5.", "wap.", "mobile."). Answers the reason when it chose.
std::optional<std::string> choose_initial_device(shell::AppHandle& app, platform::SettingsStore* settings,
                                                 const std::string& label, const std::string& address,
                                                 const std::optional<std::string>& owner_session);
// The reason the project under `root` is a mobile one, if it is.
// not words: the name of the mobile framework found there
std::optional<std::string> mobile_project_reason(const std::string& root);
// After a tab's web view is made: probes the page up to 5 times and shows it
// as a phone when it scores as a mobile site ("browser://device-auto-applied").
// Its end is told as "browser://device-probe-done" {childLabel, outcome}:
// "phone", "site-desktop" (a mobile site the user set to a desktop),
// "not-mobile", "device-set" (the tab got a device meanwhile) or "failed";
// a tab closed meanwhile ends it silently.
void detect_mobile_site(shell::AppHandle& app, platform::SettingsStore* settings, const std::string& label);
// The probe's attempts and the wait before each (tests).
void set_mobile_probe_for_tests(int attempts, std::chrono::milliseconds gap);

}  // namespace brinvel::browser
