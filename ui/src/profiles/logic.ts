// What the Profiles view decides without the back end: ordering, masking,
// the texts of test results, and the proxy form.
import type { MessageKey, Translate } from "../i18n";
import { wordBackendText } from "../errors/backendTexts";
import type { ApiProfile, TestResult } from "../api/apiProfiles";
import type { StoredSettings } from "../api/apiProfiles";
import { SETTINGS, type SettingKey } from "../api/generated";

export const PROXY_TOOLS = ["claude-code", "codex", "gemini", "antigravity", "grok", "kimi-code", "codebuddy", "pi"] as const;

/** "sk-a…wxyz": recognisable, never usable. */
export function maskKey(key: string): string {
  if (key.length === 0) return "";
  if (key.length <= 8) return "•".repeat(key.length);
  return `${key.slice(0, 4)}…${key.slice(-4)}`;
}

/** The profiles in the user's order: known ids first as ordered, new ones after in the back end's order. */
export function applyOrder(profiles: readonly ApiProfile[], order: readonly string[]): ApiProfile[] {
  const byId = new Map(profiles.map((p) => [p.id, p]));
  const out: ApiProfile[] = [];
  for (const id of order) {
    const p = byId.get(id);
    if (p) {
      out.push(p);
      byId.delete(id);
    }
  }
  for (const p of profiles) if (byId.has(p.id)) out.push(p);
  return out;
}

/** Moves the item at `from` to `to` (indices into the list as shown). */
export function moveItem<T>(list: readonly T[], from: number, to: number): T[] {
  if (from === to || from < 0 || to < 0 || from >= list.length || to >= list.length) return [...list];
  const out = [...list];
  const [item] = out.splice(from, 1);
  out.splice(to, 0, item!);
  return out;
}

const RESULT_KEYS: Record<string, MessageKey> = {
  success: "profiles.result.success",
  bad_request_auth_ok: "profiles.result.bad_request_auth_ok",
  auth_failed: "profiles.result.auth_failed",
  not_found: "profiles.result.not_found",
  rate_limited: "profiles.result.rate_limited",
  server_error: "profiles.result.server_error",
  unexpected_status: "profiles.result.unexpected_status",
  not_an_api: "profiles.result.not_an_api",
  timeout: "profiles.result.timeout",
  network_error: "profiles.result.network_error",
  invalid_url: "profiles.result.invalid_url",
  missing_key: "profiles.result.missing_key",
  missing_base_url: "profiles.result.missing_base_url",
};

/** The translated headline of a test result; an unknown code shows the back end's message. */
export function resultKey(r: TestResult): MessageKey | null {
  return RESULT_KEYS[r.message_code] ?? null;
}

// The codes whose headline says all there is: a time-out, or no request made.
const SAID_BY_HEADLINE = new Set(["timeout", "missing_key", "missing_base_url", "success", "not_an_api"]);
// The codes of a failed transfer: the message is the back end's own sentence.
const TRANSFER_FAILURES = new Set(["network_error", "invalid_url"]);

/**
 * What a failed test adds to its headline, in the language of `t`: why the
 * transfer failed, or what the provider answered, quoted as its own words; "" for
 * nothing more.
 */
export function resultDetail(r: TestResult, t: Translate): string {
  if (SAID_BY_HEADLINE.has(r.message_code) || r.message.trim() === "") return "";
  if (TRANSFER_FAILURES.has(r.message_code)) return ` · ${wordBackendText(r.message, t)}`;
  return ` · ${t("profiles.result.providerSaid", { text: r.message })}`;
}

/** Whether a result comes from a request that was sent (then its latency means something). */
export function wasSent(r: TestResult): boolean {
  return r.probed_url !== "";
}

export interface ProxyForm {
  host: string;
  port: string;
  username: string;
  password: string;
  noProxy: string;
  enabled: Record<string, boolean>;
}

/** The form as the stored settings give it, with the defaults the interface owns. */
export function proxyFormFrom(settings: StoredSettings): ProxyForm {
  const enabled: Record<string, boolean> = {};
  for (const tool of PROXY_TOOLS) enabled[tool] = settings[`network.proxy.${tool}`] === "true";
  return {
    // What the program reads when nothing is stored (its declaration's fallback).
    host: settings["network.proxyHost"] ?? SETTINGS["network.proxyHost"].fallback,
    port: settings["network.proxyPort"] ?? String(SETTINGS["network.proxyPort"].fallback),
    username: settings["network.proxyUsername"] ?? "",
    password: settings["network.proxyPassword"] ?? "",
    noProxy: settings["network.proxyNoProxy"] ?? "localhost,127.0.0.1",
    enabled,
  };
}

/** A port the back end would take as written: digits only, within the setting's declared range. */
export function validPort(port: string): boolean {
  if (!/^\d{1,5}$/.test(port)) return false;
  const n = Number(port);
  const { min, max } = SETTINGS["network.proxyPort"];
  return n >= min && n <= max;
}

/** The settings rows the form stores, in a fixed order. */
export function proxySettingsOf(form: ProxyForm): [SettingKey, string][] {
  const rows: [SettingKey, string][] = [
    ["network.proxyHost", form.host.trim()],
    ["network.proxyPort", form.port.trim()],
    ["network.proxyUsername", form.username],
    ["network.proxyPassword", form.password],
    ["network.proxyNoProxy", form.noProxy],
  ];
  for (const tool of PROXY_TOOLS) rows.push([`network.proxy.${tool}`, form.enabled[tool] ? "true" : "false"]);
  return rows;
}
