// What the desktop does for the page: the liveness heartbeat, opening links and
// files in other programs, the file dialogs, and well-known directories.
import { shellLocale } from "../ipc/bridge";
import { invoke } from "../ipc/invoke";
import { call, callQuietly } from "./call";

/** Tells the back end the page is alive; a failure changes nothing for the user. */
export function sendHeartbeat(): Promise<void> {
  return callQuietly("frontend_heartbeat");
}

/** Opens a web address in the user's browser, never inside this page. */
export function openUrl(url: string): Promise<unknown> {
  return invoke("plugin:opener|open_url", { url });
}

/** Opens a file with the desktop's program for it. */
export function openPath(path: string): Promise<unknown> {
  return invoke("plugin:opener|open_path", { path });
}

/**
 * The desktop's folder dialog. Answers the folder picked, or null when the
 * user cancelled.
 */
export async function pickDirectory(defaultPath?: string): Promise<string | null> {
  const args: Record<string, unknown> = { directory: true };
  if (defaultPath !== undefined) args.defaultPath = defaultPath;
  const picked = await invoke<unknown>("plugin:dialog|open", args);
  if (typeof picked === "string") return picked;
  if (Array.isArray(picked) && typeof picked[0] === "string") return picked[0];
  return null;
}

export interface SaveFilter {
  name: string;
  extensions: string[];
}

/** The desktop's save dialog: the path chosen, or null when the user cancelled. */
export async function pickSavePath(defaultPath: string, filters: SaveFilter[]): Promise<string | null> {
  const picked = await invoke<unknown>("plugin:dialog|save", { defaultPath, filters });
  return typeof picked === "string" ? picked : null;
}

// The window shell's path service numbers the home directory 21.
const HOME_DIRECTORY = 21;

/** The user's home directory; null when the shell cannot tell. */
export function homeDirectory(): Promise<string | null> {
  return invoke<unknown>("plugin:path|resolve_directory", { directory: HOME_DIRECTORY }).then(
    (dir) => (typeof dir === "string" && dir !== "" ? dir : null),
    () => null,
  );
}

/**
 * The desktop's locale for messages as the back end sees it ("en-US",
 * "zh-CN"); null when it has none or cannot tell.
 */
export function systemLocale(): Promise<string | null> {
  // Passed in the page by the shell: no question, so the first picture waits on nothing.
  const given = shellLocale();
  if (given !== undefined) return Promise.resolve(typeof given === "string" && given !== "" ? given : null);
  return invoke<unknown>("plugin:os|locale").then(
    (locale) => (typeof locale === "string" && locale !== "" ? locale : null),
    () => null,
  );
}

/** The desktop's open dialog for one file: the path chosen, or null when the user cancelled. */
export async function pickFile(filters: SaveFilter[]): Promise<string | null> {
  const picked = await invoke<unknown>("plugin:dialog|open", { directory: false, multiple: false, filters });
  if (typeof picked === "string") return picked;
  if (Array.isArray(picked) && typeof picked[0] === "string") return picked[0];
  return null;
}

/** Whether `path` names an existing directory (false for a file or nothing). */
export function directoryExists(path: string): Promise<boolean> {
  return call("check_directory_exists", { path });
}

/** What a path on this machine names: "folder", "file", "missing" or "other". */
export function localPathKind(path: string): Promise<string> {
  return call("local_path_kind", { path });
}
