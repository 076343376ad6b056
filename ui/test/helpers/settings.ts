// A stand-in for the settings rows over a map of stored texts, reading each
// declared key as the back end does: a switch is "true" or "false", a number
// an integer, anything else its declared fallback (generated SETTINGS).
import { SETTINGS } from "../../src/api/generated";

type Declared = { type: string; fallback: unknown; family?: boolean; members?: readonly string[] };

function declaration(key: string): Declared | undefined {
  const all = SETTINGS as Record<string, Declared>;
  if (all[key] && !all[key].family) return all[key];
  let best: string | undefined;
  // A family naming its members declares those keys only.
  for (const [k, d] of Object.entries(all))
    if (d.family && key.startsWith(k) && key.length > k.length && (!best || k.length > best.length))
      if (!d.members || d.members.includes(key.slice(k.length))) best = k;
  return best ? all[best] : undefined;
}

export function readStored(key: string, stored: Record<string, string>): unknown {
  const d = declaration(key);
  if (!d) throw new Error(`setting ${key} is not declared`);
  const text = stored[key];
  if (d.type === "bool") return text === "true" ? true : text === "false" ? false : d.fallback;
  if (d.type === "number") return text !== undefined && /^-?\d+$/.test(text) ? Number(text) : d.fallback;
  if (d.type === "json") return text ? JSON.parse(text) : d.fallback;
  return text ?? d.fallback;
}

/** get_setting, set_setting and get_all_settings over `stored`, which set_setting changes. */
export function settingsRows(stored: Record<string, string>) {
  return {
    get_all_settings: () => stored,
    get_setting: (args: unknown) => readStored((args as { key: string }).key, stored),
    set_setting: (args: unknown) => {
      const { key, value } = args as { key: string; value: string };
      stored[key] = value;
      return null;
    },
  };
}
