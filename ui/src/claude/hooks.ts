// The hooks section of Claude Code's settings.json as the editor holds it:
// events in file order, each with its entries (an optional matcher and the
// commands run). Everything the editor does not show (unknown members, hook
// kinds other than "command") rides along untouched, so a save writes back
// what it read apart from the user's edits.
import type { MessageKey } from "../i18n";

/** The events Claude Code runs hooks for, offered when adding one. */
export const HOOK_EVENTS = [
  "PreToolUse",
  "PostToolUse",
  "Notification",
  "UserPromptSubmit",
  "Stop",
  "SubagentStop",
  "PreCompact",
  "SessionStart",
  "SessionEnd",
] as const;

/** Scripts this workbench installs itself; removing them switches its guard or language hook off. */
const MANAGED_SCRIPTS = ["brinvel-compact-language.cjs", "dangerous-command-guard.cjs"];

type Members = Record<string, unknown>;

export type HookCommand =
  | { key: string; kind: "command"; command: string; timeout: string; extra: Members }
  /** A hook of another type, or of a form the editor does not know: shown, kept, removable. */
  | { key: string; kind: "other"; raw: Members };

export interface HookEntry {
  key: string;
  matcher: string;
  /** The stored entry had a `matcher` member, so an emptied one is still written. */
  hadMatcher: boolean;
  commands: HookCommand[];
  extra: Members;
}

export interface HookEvent {
  key: string;
  name: string;
  entries: HookEntry[];
}

export interface HooksModel {
  events: HookEvent[];
}

let nextKey = 0;
const newKey = () => `h${++nextKey}`;

function isMembers(v: unknown): v is Members {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

function without(obj: Members, names: readonly string[]): Members {
  return Object.fromEntries(Object.entries(obj).filter(([k]) => !names.includes(k)));
}

function parseCommand(v: unknown): HookCommand | null {
  if (!isMembers(v)) return null;
  const { type, command, timeout } = v;
  if (type === "command" && typeof command === "string" && (timeout === undefined || typeof timeout === "number")) {
    return {
      key: newKey(),
      kind: "command",
      command,
      timeout: timeout === undefined ? "" : String(timeout),
      extra: without(v, ["type", "command", "timeout"]),
    };
  }
  return { key: newKey(), kind: "other", raw: v };
}

function parseEntry(v: unknown): HookEntry | null {
  if (!isMembers(v) || !Array.isArray(v.hooks)) return null;
  if (v.matcher !== undefined && typeof v.matcher !== "string") return null;
  const commands: HookCommand[] = [];
  for (const c of v.hooks) {
    const parsed = parseCommand(c);
    if (!parsed) return null;
    commands.push(parsed);
  }
  return {
    key: newKey(),
    matcher: typeof v.matcher === "string" ? v.matcher : "",
    hadMatcher: "matcher" in v,
    commands,
    extra: without(v, ["matcher", "hooks"]),
  };
}

/**
 * The editor's form of a stored hooks value; null when the value has a shape
 * the editor cannot show field by field (then it is edited as JSON).
 * Absent hooks (null) read as none.
 */
export function parseHooks(value: unknown): HooksModel | null {
  if (value === null || value === undefined) return { events: [] };
  if (!isMembers(value)) return null;
  const events: HookEvent[] = [];
  for (const [name, list] of Object.entries(value)) {
    if (!Array.isArray(list)) return null;
    const entries: HookEntry[] = [];
    for (const e of list) {
      const parsed = parseEntry(e);
      if (!parsed) return null;
      entries.push(parsed);
    }
    events.push({ key: newKey(), name, entries });
  }
  return { events };
}

/** The value to store for the editor's form. */
export function serializeHooks(model: HooksModel): Members {
  const out: Members = {};
  for (const event of model.events) {
    out[event.name] = event.entries.map((entry) => {
      const e: Members = {};
      if (entry.matcher !== "" || entry.hadMatcher) e.matcher = entry.matcher;
      e.hooks = entry.commands.map((c) => {
        if (c.kind === "other") return c.raw;
        const cmd: Members = { type: "command", command: c.command };
        if (c.timeout.trim() !== "") cmd.timeout = Number(c.timeout.trim());
        return { ...cmd, ...c.extra };
      });
      return { ...e, ...entry.extra };
    });
  }
  return out;
}

export function newEvent(name: string): HookEvent {
  return { key: newKey(), name, entries: [newEntry()] };
}

export function newEntry(): HookEntry {
  return { key: newKey(), matcher: "", hadMatcher: false, commands: [newCommand()], extra: {} };
}

export function newCommand(): HookCommand {
  return { key: newKey(), kind: "command", command: "", timeout: "", extra: {} };
}

/** Whether a hook is one the workbench installed (its guard, its compaction-language hook). */
export function isManaged(c: HookCommand): boolean {
  const text = c.kind === "command" ? c.command : typeof c.raw.command === "string" ? c.raw.command : "";
  return MANAGED_SCRIPTS.some((s) => text.includes(s));
}

export function entryHasManaged(e: HookEntry): boolean {
  return e.commands.some(isManaged);
}

export function eventHasManaged(ev: HookEvent): boolean {
  return ev.entries.some(entryHasManaged);
}

export interface HookProblem {
  /** The key of the event, entry or command the problem belongs to. */
  at: string;
  message: MessageKey;
  vars?: Record<string, string>;
}

/**
 * What stands in the way of saving. A matcher is a pattern Claude Code tests
 * tool names against ("*" or empty match everything).
 */
export function validateHooks(model: HooksModel): HookProblem[] {
  const problems: HookProblem[] = [];
  for (const event of model.events) {
    for (const entry of event.entries) {
      const m = entry.matcher.trim();
      if (m !== "" && m !== "*") {
        try {
          new RegExp(m);
        } catch (e) {
          problems.push({ at: entry.key, message: "hooks.error.matcher", vars: { detail: (e as Error).message } });
        }
      }
      if (entry.commands.length === 0) problems.push({ at: entry.key, message: "hooks.error.noCommands" });
      for (const c of entry.commands) {
        if (c.kind !== "command") continue;
        if (c.command.trim() === "") problems.push({ at: c.key, message: "hooks.error.commandEmpty" });
        const timeout = c.timeout.trim();
        if (timeout !== "" && !(/^\d+(\.\d+)?$/.test(timeout) && Number(timeout) > 0)) {
          problems.push({ at: c.key, message: "hooks.error.timeout" });
        }
      }
    }
  }
  return problems;
}
