import { useCallback, useEffect, useState } from "react";
import { listMcpServerStatus, listSkills, type McpServerStatus, type SkillsListEntry } from "./api";
import { useErrorText } from "../errors/errorText";
import { useI18n, type MessageKey } from "../i18n";
import { Modal } from "../main/Modal";
import type { McpStartup } from "./accountState";

const MCP_STATE: Record<string, MessageKey> = {
  notStarted: "codex.mcp.state.notStarted",
  starting: "codex.mcp.state.starting",
  ready: "codex.mcp.state.connected",
  connected: "codex.mcp.state.connected",
  authenticationRequired: "codex.mcp.state.authenticationRequired",
  failed: "codex.mcp.state.failed",
  cancelled: "codex.mcp.state.cancelled",
  disabled: "codex.mcp.state.disabled",
};

/** The state to show: a start-up notice newer than the list wins over the list's own state. */
export function mcpStateKey(server: McpServerStatus, startup: McpStartup | undefined): MessageKey {
  const state = startup?.status ?? server.runtimeStatus;
  return (state && MCP_STATE[state]) || "codex.mcp.state.unknown";
}

interface Props {
  threadId: string | null;
  cwd: string | null;
  mcpStartup: Record<string, McpStartup>;
  skillsVersion: number;
  onClose(): void;
}

/** Skills Codex can use in this directory and the MCP servers it connects to. */
export function ToolsPanel({ threadId, cwd, mcpStartup, skillsVersion, onClose }: Props) {
  const { t } = useI18n();
  const errorText = useErrorText();
  const [skills, setSkills] = useState<SkillsListEntry[] | null>(null);
  const [servers, setServers] = useState<McpServerStatus[] | null>(null);
  const [skillsError, setSkillsError] = useState<string | null>(null);
  const [mcpError, setMcpError] = useState<string | null>(null);

  const loadSkills = useCallback(() => {
    listSkills(cwd ? [cwd] : undefined)
      .then((r) => {
        setSkills(r.data ?? []);
        setSkillsError(null);
      })
      .catch((e) => setSkillsError(errorText(e)));
  }, [cwd, errorText]);
  const loadServers = useCallback(() => {
    listMcpServerStatus(threadId)
      .then((r) => {
        setServers(r.data ?? []);
        setMcpError(null);
      })
      .catch((e) => setMcpError(errorText(e)));
  }, [threadId, errorText]);
  useEffect(() => loadSkills(), [loadSkills, skillsVersion]);
  useEffect(() => loadServers(), [loadServers]);

  const allSkills = (skills ?? []).flatMap((e) => e.skills);
  const skillErrors = (skills ?? []).flatMap((e) => e.errors);
  return (
    <Modal labelledBy="codex-tools-title" onClose={onClose} className="codex-tools" testId="codex-tools">
      <h2 id="codex-tools-title">{t("codex.tools.title")}</h2>
      <h3>{t("codex.skills.title")}</h3>
      {skillsError && <p role="alert">{skillsError}</p>}
      {skills !== null && allSkills.length === 0 && !skillsError && <p className="empty">{t("codex.skills.empty")}</p>}
      <ul aria-label={t("codex.skills.title")}>
        {allSkills.map((s) => (
          <li key={s.path} data-enabled={s.enabled}>
            <strong>{s.name}</strong> <span>{s.shortDescription || s.description}</span>{" "}
            <span className="codex-tag">{s.enabled ? t("codex.skills.enabled") : t("codex.skills.disabled")}</span>
          </li>
        ))}
      </ul>
      {skillErrors.map((e) => (
        <p key={e.path} className="codex-warning">
          {t("codex.skills.broken", { path: e.path, message: e.message })}
        </p>
      ))}
      <h3>{t("codex.mcp.title")}</h3>
      {mcpError && <p role="alert">{mcpError}</p>}
      {servers !== null && servers.length === 0 && !mcpError && <p className="empty">{t("codex.mcp.empty")}</p>}
      <ul aria-label={t("codex.mcp.title")}>
        {servers?.map((s) => {
          const startup = mcpStartup[s.name];
          const failure = startup?.error ?? s.toolsError ?? null;
          return (
            <li key={s.name} data-testid="codex-mcp-server">
              <strong>{s.name}</strong> <span className="codex-tag">{t(mcpStateKey(s, startup))}</span>{" "}
              <span>{t("codex.mcp.tools", { n: Object.keys(s.tools ?? {}).length })}</span>
              {failure && <p className="codex-warning">{failure}</p>}
            </li>
          );
        })}
      </ul>
      <div className="dialog-buttons">
        <button
          type="button"
          onClick={() => {
            loadSkills();
            loadServers();
          }}
        >
          {t("codex.tools.refresh")}
        </button>
        <button type="button" onClick={onClose}>
          {t("codex.rules.close")}
        </button>
      </div>
    </Modal>
  );
}
