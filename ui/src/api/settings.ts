// One declared setting at a time, typed by its declaration: the keys, their
// types and fallbacks are generated from the program's setting constants
// (generated.ts, `SettingValues`), so a key renamed there fails to compile
// here, and the back end answers the value as its type with its fallback.
import { call, callVoid } from "./call";
import type { SettingKey, SettingValues } from "./generated";

/** The setting's value (its declared fallback when nothing of its type is stored). */
export function getSetting<K extends SettingKey>(key: K): Promise<SettingValues[K]> {
  return call("get_setting", { key }) as Promise<SettingValues[K]>;
}

/** Stores a value of the setting's type; the back end refuses any other. */
export function setSetting<K extends SettingKey>(key: K, value: SettingValues[K]): Promise<void> {
  return callVoid("set_setting", { key, value: settingText(value) });
}

/** A value as the store keeps it: switches and numbers as their text, JSON as its text, none as "". */
export function settingText(value: unknown): string {
  if (value === null || value === undefined) return "";
  if (typeof value === "string") return value;
  if (typeof value === "boolean" || typeof value === "number") return String(value);
  return JSON.stringify(value);
}

/** The rows these calls use, for a view that shows only where the back end answers them. */
export const SETTING_COMMANDS = ["get_setting", "set_setting"] as const;
