// The built-in browser: its tabs (web views inside the browser window), the
// page monitor, design-mode picks, link previews, preview windows and the
// window background pictures.
import { invoke } from "../ipc/invoke";
import { call } from "./call";
import { listen, listenEvent, type Unlisten } from "../ipc/events";
import { windowLabel } from "../ipc/bridge";
import type * as gen from "./generated";

export interface BrowserTab {
  childLabel: string;
  url: string;
  title: string;
  ownerSessionId: string | null;
  blank: boolean;
  dormant: boolean;
  pinned: boolean;
  tunnelHost: string | null;
}

export interface BrowserTabs {
  tabs: BrowserTab[];
  active: string | null;
}

export interface ConsoleRecord {
  level: "log" | "info" | "warn" | "error" | "debug";
  text: string;
  ts: number;
  seq: number;
}

export interface NetworkRecord {
  type: "fetch" | "xhr";
  url: string;
  method: string;
  ts: number;
  seq: number;
  status?: number;
  ok?: boolean;
  durationMs?: number;
  error?: string;
}

/** An element picked in design mode, with the label of the tab it was picked in. */
export type DesignPick = gen.DesignPick;

export interface UrlPreview {
  url: string;
  title: string | null;
  description: string | null;
  image: string | null;
  favicon: string | null;
  siteName: string | null;
}

/** The commands the Browser view needs. */
export const BROWSER_COMMANDS = [
  "browser_open_host_window",
  "browser_add_tab",
  "browser_list_tabs",
  "browser_console",
  "browser_network",
  "browser_design_mode_start",
  "fetch_url_preview",
] as const;

export const HOST_WINDOW = "preview-ext-main";

export const listTabs = () => (call("browser_list_tabs") as Promise<BrowserTabs>);
export const openHostWindow = () => call("browser_open_host_window");
export const addTab = (url: string, options: { background?: boolean; remoteHostId?: string } = {}) =>
  call("browser_add_tab", { url, ...options });
export const activateTab = (childLabel: string) => call("browser_activate_tab", { childLabel });
export const loadUrl = (childLabel: string, url: string) => call("browser_load_url", { childLabel, url });
export const navigate = (label: string, url: string) => call("browser_navigate", { label, url });
export const closeTab = (childLabel: string) => call("browser_close_tab", { childLabel });
export const pinTab = (childLabel: string, pinned: boolean) => call("browser_pin_tab", { childLabel, pinned });
export const tabDevtools = (childLabel: string) => call("browser_tab_devtools", { childLabel });
export const evalScript = (label: string, script: string) => call("browser_eval", { label, script });

export const consoleOf = (label: string) =>
  (call("browser_console", { label }) as Promise<{ label: string; console: ConsoleRecord[]; backend: string }>);
export const networkOf = (label: string) =>
  (call("browser_network", { label }) as Promise<{ label: string; network: NetworkRecord[]; backend: string; coverage: string }>);

export const startDesignMode = (label: string) => call("browser_design_mode_start", { label });
export const stopDesignMode = (label: string) => call("browser_design_mode_stop", { label });

export const fetchUrlPreview = (url: string) => (call("fetch_url_preview", { url }) as Promise<UrlPreview>);

export function openPreviewWindow(targetUrl: string): Promise<null> {
  const label = `preview-${Date.now().toString(36)}`;
  return call("open_local_preview_window", {
    label,
    targetUrl,
    width: 1024,
    height: 720,
    x: 120,
    y: 80,
    alwaysOnTop: false,
    minWidth: 360,
    minHeight: 240,
  });
}

export const listBackgrounds = () => call("list_background_images");
export const applyBackgroundPreset = (id: string) => call("apply_background_preset", { id });
export const readBackground = (path: string) => call("read_background_image_base64", { path });
export const deleteBackground = (path: string) => call("delete_background_image", { path });
export const clearBackgrounds = () => call("clear_background_image");
export const BACKGROUND_PRESETS = ["deep-space-nebula", "violet-aurora", "amber-ember", "morning-haze", "warm-dawn"] as const;

/** A download a page started: "started" names the chosen path, "finished" the final one and whether it succeeded. */
export type DownloadEvent = Omit<gen.EventPayloads["browser://download"], "phase"> & { phase: "started" | "finished" };
export interface DevicePreset {
  id: string;
  label: string;
  width: number;
  height: number;
  dpr: number;
  mobile: boolean;
}
export const onDownload = (cb: (e: DownloadEvent) => void): Unlisten =>
  listenEvent("browser://download", (e) => cb(e as DownloadEvent));
export const onDeviceAutoApplied = (cb: (e: gen.EventPayloads["browser://device-auto-applied"]) => void): Unlisten =>
  listenEvent("browser://device-auto-applied", cb);
export const devicePresets = () => (call("browser_device_presets") as Promise<DevicePreset[]>);
export const setDevice = (label: string, device: string) => call("browser_set_device", { label, device });
/** Remembers the device for the page's site (a blank device forgets it). */
export const setDevicePref = (url: string, device: string) => call("browser_set_device_pref", { url, device });
/** A picture of the address as a PNG data URL (a hidden window loads it; takes several seconds). */
export const captureUrlScreenshot = (url: string) => call("capture_url_screenshot", { url });

export const onTabsChanged = (cb: (tabs: BrowserTabs) => void): Unlisten => listen<BrowserTabs>("browser://tabs-changed", cb);
export const onDesignPick = (cb: (pick: DesignPick) => void): Unlisten => listenEvent("browser://design-pick", cb);
export const onProxyUnreachable = (cb: (e: gen.EventPayloads["browser://proxy-unreachable"]) => void): Unlisten =>
  listenEvent("browser://proxy-unreachable", cb);

/** The text an agent gets for a picked element: where it is and what it looks like. */
export function pickBrief(pick: DesignPick): string {
  const css = Object.entries(pick.css)
    .map(([group, props]) => `${group}: ${Object.entries(props).map(([k, v]) => `${k}: ${v}`).join("; ")}`)
    .join("\n");
  const lines = [
    `Page: ${pick.url}`,
    `Element: ${pick.selector}`,
    `Path: ${pick.chain.segs.join(" › ")}`,
    `Box: ${pick.rect.w}×${pick.rect.h} at (${pick.rect.x}, ${pick.rect.y})`,
  ];
  if (pick.react?.name || pick.react?.source) lines.push(`React: ${pick.react.name ?? "?"} ${pick.react.source ?? ""}`.trim());
  if (css) lines.push("Styles:", css);
  lines.push("HTML:", pick.html);
  return lines.join("\n");
}

/** The preview window's own frame: moving it and closing it. */
export const dragPreviewWindow = () => invoke("plugin:window|start_dragging", { label: windowLabel() });
export const closePreviewWindow = () => invoke("plugin:window|close", { label: windowLabel() });

export type TabMenuPayload = gen.TabMenuPayload;

export const prewarmTabMenu = () => call("browser_tab_menu_prewarm");
export const showTabMenuFor = (payload: TabMenuPayload) => call("browser_tab_menu", { payload });
export const stagedTabMenu = () => (call("browser_tab_menu_payload") as Promise<TabMenuPayload | null>);
export const placeTabMenu = (x: number, y: number, width: number, height: number) =>
  call("browser_tab_menu_show", { x, y, width, height });
export const closeTabMenu = (focusHost: boolean) => call("browser_tab_menu_close", { focusHost });
export const onTabMenuData = (cb: (p: TabMenuPayload) => void): Unlisten => listen<TabMenuPayload>("browser://tab-menu-data", cb);
