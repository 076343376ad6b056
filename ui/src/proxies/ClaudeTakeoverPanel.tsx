import { useCallback, useEffect, useState } from "react";
import {
  disableClaudeCodexReuse,
  enableClaudeCodexReuse,
  getAnthropicChatProxyStatus,
  getClaudeCodexReuseStatus,
  type AnthropicChatProxyStatus,
  type ReuseStatus,
} from "../api/claudeProxy";
import { useErrorText } from "../errors/errorText";
import { useI18n } from "../i18n";
import { FormError } from "../components/form";

/**
 * The take-over switch (Claude Code on the Codex ChatGPT login through the
 * Claude proxy) and the state of the Anthropic-chat proxy, for the Proxies page.
 */
export function ClaudeTakeoverPanel() {
  const { t } = useI18n();
  const errorText = useErrorText();
  const [reuse, setReuse] = useState<ReuseStatus | null>(null);
  const [chat, setChat] = useState<AnthropicChatProxyStatus | null>(null);
  const [model, setModel] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const refresh = useCallback(async () => {
    try {
      const [r, c] = await Promise.all([getClaudeCodexReuseStatus(), getAnthropicChatProxyStatus()]);
      setReuse(r);
      setChat(c);
      setModel((m) => m || r.model);
    } catch (e) {
      setError(errorText(e));
    }
  }, [errorText]);

  useEffect(() => {
    void refresh();
  }, [refresh]);

  const toggle = async () => {
    if (!reuse) return;
    setBusy(true);
    setError(null);
    try {
      const next = reuse.active ? await disableClaudeCodexReuse() : await enableClaudeCodexReuse(model.trim() || undefined);
      setReuse(next);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <section className="claude-takeover" data-testid="claude-takeover">
      <h3>{t("claudeProxy.heading")}</h3>
      <p>{t("claudeProxy.description")}</p>
      {reuse && (
        <>
          <p data-testid="claude-takeover-state">
            {reuse.active ? t("claudeProxy.active") : t("claudeProxy.inactive")}
            {" · "}
            {reuse.proxyRunning ? t("claudeProxy.running", { port: reuse.port }) : t("claudeProxy.stopped")}
          </p>
          <p>
            {reuse.email
              ? t("claudeProxy.account", { email: reuse.email, plan: reuse.plan ?? "—" })
              : t("claudeProxy.noLogin")}
          </p>
          <label>
            {t("claudeProxy.model")}
            <input value={model} disabled={reuse.active || busy} onChange={(e) => setModel(e.target.value)} />
          </label>
          <button type="button" disabled={busy} onClick={() => void toggle()}>
            {reuse.active ? t("claudeProxy.disable") : t("claudeProxy.enable")}
          </button>
        </>
      )}
      {chat && (
        <p data-testid="anthropic-chat-state">
          {chat.running
            ? t("claudeProxy.chatRunning", { port: chat.port, upstream: chat.upstream ?? "—" })
            : t("claudeProxy.chatStopped")}
        </p>
      )}
      <FormError text={error} />
    </section>
  );
}
