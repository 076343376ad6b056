import { useEffect } from "react";
import { useAgentChanges } from "../agentChanges/useAgentChanges";
import { applyReplyLanguageDefault } from "../api/claudeChat";
import { useCapabilities } from "../api/capabilities";
import type { Language } from "../i18n";

/**
 * Lets the back end settle Claude Code's reply language from the interface
 * language: once the interface runs in Chinese, a user who never chose gets
 * Chinese replies; the back end decides only once and keeps the compaction
 * hook in step on every call. Asked at start, once allowed, and after each switch of the
 * interface language, and only of a back end that lists the command: this is
 * a duty in the background, not something the user asked for.
 */
export function useReplyLanguageDefault(language: Language): void {
  const caps = useCapabilities();
  const listed = caps instanceof Map && caps.has("apply_claude_reply_language_default");
  // Only once the person allowed changes in the agents' files (the back end
  // checks too); asked again the moment the allowance comes.
  const allowed = useAgentChanges().consent?.state === "allowed";
  useEffect(() => {
    if (!listed || !allowed) return;
    applyReplyLanguageDefault(language).catch((e) => console.warn("[ui] Claude Code reply language default", e));
  }, [listed, allowed, language]);
}
