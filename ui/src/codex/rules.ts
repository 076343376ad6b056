// What the rules editor checks before a rule is sent: the same refusals the
// back end makes, so a person reads why in plain words before trying.
import type { MessageKey } from "../i18n";

const SHELLS = new Set(["bash", "sh", "zsh", "dash", "fish", "ksh", "env", "sudo", "xargs", "eval"]);

/** A shell (or runner) alone, with only its own switches: as a prefix it would admit any script. */
export function isShellWrapperPrefix(prefix: string): boolean {
  const words = prefix.trim().split(/\s+/).filter(Boolean);
  const first = words[0];
  if (first === undefined) return false;
  const base = first.slice(first.lastIndexOf("/") + 1);
  return SHELLS.has(base) && words.slice(1).every((w) => w.startsWith("-"));
}

/** Why a prefix cannot be a rule, or null when it can. */
export function prefixProblem(prefix: string): MessageKey | null {
  if (!prefix.trim()) return "codex.rules.emptyPrefix";
  if (isShellWrapperPrefix(prefix)) return "codex.rules.wrapperPrefix";
  return null;
}
