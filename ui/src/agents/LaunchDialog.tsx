import { useEffect, useRef, useState } from "react";
import { useFormat } from "../format";
import { AgentChangesNote } from "../agentChanges/AgentChanges";
import { DirectoryField } from "../components/DirectoryField";
import { expandHome } from "../components/typedPath";
import { VirtualList } from "../components/VirtualList";
import { useI18n } from "../i18n";
import { listProviderSessions } from "../api/agents";
import { useGuardedRun } from "../errors/errorText";
import { Modal } from "../main/Modal";
import { SkippedLines } from "../sessions/SkippedLines";
import { useTerminalStore } from "../terminals/TerminalsContext";
import { startAgent } from "./launch";
import type { CliSession, ToolDetectionResult } from "./types";

interface LaunchDialogProps {
  tool: ToolDetectionResult;
  onClose(): void;
}

const SESSION_ROW_HEIGHT = 44;
const SESSION_LIST_HEIGHT = 220;

/**
 * Starts the agent in a project: the back end builds the command line, and it
 * runs in a new terminal tab. A listed session of the project can be resumed.
 */
export function LaunchDialog({ tool, onClose }: LaunchDialogProps) {
  const { t } = useI18n();
  const { age, count } = useFormat();
  const terminals = useTerminalStore();
  const [dir, setDir] = useState("");
  const touched = useRef(false);
  const { busy, error, run, setError } = useGuardedRun();
  const [sessions, setSessions] = useState<CliSession[] | null>(null);
  const [sessionsFor, setSessionsFor] = useState("");
  const canList = tool.capabilities?.session_history !== false;
  const canResume = tool.capabilities?.resume_session !== false;

  useEffect(() => {
    let live = true;
    void terminals.homeDirectory().then((found) => {
      if (!live) return;
      setHome(found);
      if (found && !touched.current) setDir(found);
    });
    return () => {
      live = false;
    };
  }, [terminals]);

  // "~" stands for the home directory here as in a shell.
  const [home, setHome] = useState<string | null>(null);
  const projectPath = expandHome(dir, home);

  const listSessions = () => {
    if (projectPath === "") {
      setError(t("agents.launch.needDirectory"));
      return;
    }
    void run(async () => {
      const list = await listProviderSessions(tool.id, projectPath);
      setSessions(Array.isArray(list) ? list : []);
      setSessionsFor(projectPath);
    });
  };

  const launch = async (resumeSessionId?: string) => {
    if (projectPath === "") {
      setError(t("agents.launch.needDirectory"));
      return;
    }
    await run(async () => {
      await startAgent(terminals, { id: tool.id, name: tool.display_name }, projectPath, resumeSessionId);
      onClose();
    });
  };

  return (
    <Modal labelledBy="launch-title" onClose={onClose} className="launch-dialog" testId="launch-dialog">
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void launch();
        }}
      >
        <h2 id="launch-title">{t("agents.launch.title", { name: tool.display_name })}</h2>
        <DirectoryField
          id="launch-dir"
          label={t("agents.launch.directory")}
          value={dir}
          autoFocus
          prefilled={!touched.current && home !== null && dir === home}
          onChange={(value) => {
            touched.current = true;
            setDir(value);
          }}
        />
        {tool.id === "claude-code" && <AgentChangesNote agent="claude-code" textKey="agentChanges.note.launch" />}
        {error && (
          <p role="alert" className="dialog-error pre-wrap" data-testid="launch-error">
            {error}
          </p>
        )}
        {canList && (
          <section className="launch-sessions" aria-labelledby="launch-sessions-title">
            <div className="launch-sessions-head">
              <h3 id="launch-sessions-title">{t("agents.launch.sessions")}</h3>
              <button type="button" data-testid="launch-list-sessions" disabled={busy} onClick={listSessions}>
                {t("agents.launch.listSessions")}
              </button>
            </div>
            {sessions !== null &&
              (sessions.length === 0 ? (
                <p className="muted" data-testid="launch-no-sessions">
                  {t("agents.launch.noSessions", { path: sessionsFor })}
                </p>
              ) : (
                <VirtualList
                  items={sessions}
                  rowHeight={SESSION_ROW_HEIGHT}
                  height={SESSION_LIST_HEIGHT}
                  label={t("agents.launch.sessions")}
                  testId="launch-session-list"
                  itemKey={(s) => s.id}
                  render={(s) => (
                    <div className="launch-session">
                      <div className="launch-session-text">
                        <span className="launch-session-title" title={s.id}>
                          {s.title?.trim() || t("agents.launch.untitled", { id: s.id.slice(0, 8) })}
                        </span>
                        <span className="muted">
                          {count(
                            // Claude Code's list counts from the file's size: said as an estimate.
                            tool.id === "claude-code" ? "agents.launch.sessionMetaEstimate" : "agents.launch.sessionMeta",
                            s.message_count,
                            { updated: age(s.updated_at) ?? (s.updated_at || "—") },
                          )}
                          {s.skipped_lines > 0 && " · "}
                          <SkippedLines count={s.skipped_lines} />
                        </span>
                      </div>
                      {canResume && (
                        <button type="button" disabled={busy} onClick={() => void launch(s.id)}>
                          {t("agents.launch.resume")}
                        </button>
                      )}
                    </div>
                  )}
                />
              ))}
          </section>
        )}
        <div className="dialog-buttons">
          <button type="button" onClick={onClose}>
            {t("dialog.cancel")}
          </button>
          <button type="submit" className="primary" data-testid="launch-start" disabled={busy}>
            {t("agents.launch.start")}
          </button>
        </div>
      </form>
    </Modal>
  );
}
