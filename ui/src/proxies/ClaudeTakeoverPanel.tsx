import { useCallback, useEffect, useState } from "react";
import {
  disableClaudeCodexReuse,
  enableClaudeCodexReuse,
  getAnthropicChatProxyStatus,
  getClaudeCodexReuseStatus,
  type AnthropicChatProxyStatus,
  type ReuseStatus,
} from "./claudeProxyApi";
import { useGuardedRun } from "../errors/errorText";
import { useI18n } from "../i18n";
import { Button, Field, FormActions, FormError, FormSection } from "../components/form";

/**
 * The take-over switch (Claude Code on the Codex ChatGPT login through the
 * Claude proxy) and the state of the Anthropic-chat proxy, for the Proxies page.
 */
export function ClaudeTakeoverPanel() {
  const { t } = useI18n();
  const [reuse, setReuse] = useState<ReuseStatus | null>(null);
  const [chat, setChat] = useState<AnthropicChatProxyStatus | null>(null);
  const [model, setModel] = useState("");
  const { busy, error, run, read } = useGuardedRun();

  const refresh = useCallback(
    () =>
      read(async () => {
        const [r, c] = await Promise.all([getClaudeCodexReuseStatus(), getAnthropicChatProxyStatus()]);
        setReuse(r);
        setChat(c);
        setModel((m) => m || r.model);
      }),
    [read],
  );

  useEffect(() => {
    void refresh();
  }, [refresh]);

  const toggle = async () => {
    if (!reuse) return;
    await run(async () => {
      setReuse(reuse.active ? await disableClaudeCodexReuse() : await enableClaudeCodexReuse(model.trim() || undefined));
    });
  };

  return (
    <FormSection id="claude-takeover" title={t("claudeProxy.heading")} description={t("claudeProxy.description")} testId="claude-takeover">
      {reuse && (
        <>
          <p className="form-help" data-testid="claude-takeover-state">
            {reuse.active ? t("claudeProxy.active") : t("claudeProxy.inactive")}
            {" · "}
            {reuse.proxyRunning ? t("claudeProxy.running", { port: reuse.port }) : t("claudeProxy.stopped")}
          </p>
          <p className="form-help">
            {reuse.email
              ? t("claudeProxy.account", { email: reuse.email, plan: reuse.plan ?? "—" })
              : t("claudeProxy.noLogin")}
          </p>
          <Field id="claude-takeover-model" label={t("claudeProxy.model")}>
            <input id="claude-takeover-model" value={model} disabled={reuse.active || busy} onChange={(e) => setModel(e.target.value)} />
          </Field>
          <FormActions>
            <Button variant={reuse.active ? "secondary" : "primary"} disabled={busy} onClick={() => void toggle()}>
              {reuse.active ? t("claudeProxy.disable") : t("claudeProxy.enable")}
            </Button>
          </FormActions>
        </>
      )}
      {chat && (
        <p className="form-help" data-testid="anthropic-chat-state">
          {chat.running
            ? t("claudeProxy.chatRunning", { port: chat.port, upstream: chat.upstream ?? "—" })
            : t("claudeProxy.chatStopped")}
        </p>
      )}
      <FormError text={error} />
    </FormSection>
  );
}
