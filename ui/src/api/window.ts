// The window's own commands: the frameless title bar's buttons, showing and
// hiding the page's window, and quitting.
import { windowLabel } from "../ipc/bridge";
import { invoke, invokeQuietly } from "../ipc/invoke";
import { call } from "./call";

// The window plugin acts on the window named by "label"; ours is always the
// window this page runs in.
function ownWindow(): Record<string, unknown> {
  return { label: windowLabel() };
}

/** Shows and focuses this window; failures are ignored (the shell has its own fallback). */
export async function showOwnWindow(): Promise<void> {
  await invokeQuietly("plugin:window|show", ownWindow());
  await invokeQuietly("plugin:window|set_focus", ownWindow());
}

/**
 * The page's start-up show: shows and focuses this window only if it has never been shown, so that a
 * hide that came before a slow page had loaded (the tray's) stays. Resolves to whether the window has
 * been shown; a failed request counts as not.
 */
export function showOwnWindowAtStart(): Promise<boolean> {
  return call("window_show_at_start").catch(() => false);
}

export function hideOwnWindow(): Promise<unknown> {
  return invoke("plugin:window|hide", ownWindow());
}

export function exitApp(): Promise<unknown> {
  return invoke("plugin:process|exit", { code: 0 });
}

export function minimizeWindow(): Promise<unknown> {
  return call("window_native_minimize");
}

export function toggleMaximizeWindow(): Promise<unknown> {
  return call("window_native_toggle_maximize");
}

/** Closes the main window the way the user's close behaviour says (quit, hide, or ask). */
export function closeWindow(): Promise<unknown> {
  return call("window_native_close");
}

/** Hands the pointer to the window manager to move the window. */
export function startWindowDrag(): Promise<unknown> {
  return call("window_native_start_drag");
}
