import { useCallback, useEffect, useRef, useState } from "react";
import { Picker } from "../components/Picker";
import { useI18n } from "../i18n";
import { wordBackendText } from "../errors/backendTexts";
import { listenEvent } from "../ipc/events";
import type { EventPayloads } from "../api/generated";
import {
  detectAllTools,
  detectAllToolsCached,
  detectTool,
  getInstallHistory,
  getToolInstallerInfo,
  getPathDiagnostics,
  getToolCustomPath,
  hasVersionChoice,
  setToolCustomPath,
} from "../api/agents";
import { Field } from "../components/form";
import { useErrorText, useGuardedRun } from "../errors/errorText";
import { useFormat } from "../format";
import { InstallProgressBar } from "./InstallProgressBar";
import { listVersions, startInstall as startKeptInstall, useInstallStore, type InstallState, type VersionsState } from "./installStore";
import { installOffer } from "./versions";
import { LaunchDialog } from "./LaunchDialog";
import type { ToolDetectionResult, ToolInstallerInfo, ToolInstallRecord } from "./types";

const HISTORY_LIMIT = 10;

function withVersion(tool: ToolDetectionResult, version: string | null): ToolDetectionResult {
  return { ...tool, version, is_installed: version !== null };
}

/** Map of tool id to version as "tool-versions-updated" sends it. */
type VersionMap = EventPayloads["tool-versions-updated"];

export function AgentsView() {
  const { t } = useI18n();
  const errorText = useErrorText();
  const [tools, setTools] = useState<ToolDetectionResult[] | null>(null);
  const { busy: refreshing, error: loadError, run, read } = useGuardedRun();
  const [backgroundIds, setBackgroundIds] = useState<ReadonlySet<string>>(new Set());
  const [paths, setPaths] = useState<Record<string, string | null> | null>(null);
  // The lookup failed: every card says so instead of waiting for an answer that will not come.
  const [pathsFailed, setPathsFailed] = useState(false);
  // The install and version listings outlive the view (installStore.ts).
  const { install, versions: listedVersions } = useInstallStore();
  const [launchTool, setLaunchTool] = useState<ToolDetectionResult | null>(null);
  // Versions that a background detection reported before the first list arrived.
  const earlyVersions = useRef<VersionMap | null>(null);

  const loadPaths = useCallback(() => {
    setPaths(null);
    setPathsFailed(false);
    getPathDiagnostics()
      .then((diag) => {
        const found: Record<string, string | null> = {};
        for (const check of Array.isArray(diag?.tool_checks) ? diag.tool_checks : []) {
          if (check && typeof check.id === "string") found[check.id] = check.which_path ?? null;
        }
        setPaths(found);
      })
      .catch((e) => {
        // Detection still tells whether each agent is there; only the paths are missing.
        errorText(e);
        setPaths({});
        setPathsFailed(true);
      });
  }, [errorText]);

  const applyVersions = useCallback((versions: VersionMap) => {
    setTools((list) => {
      if (!list) {
        earlyVersions.current = { ...earlyVersions.current, ...versions };
        return list;
      }
      return list.map((tool) => (tool.id in versions ? withVersion(tool, versions[tool.id] ?? null) : tool));
    });
    setBackgroundIds((ids) => new Set([...ids].filter((id) => !(id in versions))));
  }, []);

  useEffect(() => {
    const stops = [
      listenEvent("tool-detection-started", (ids) => setBackgroundIds((old) => new Set([...old, ...ids]))),
      listenEvent("tool-versions-updated", applyVersions),
    ];
    void read(async () => {
      const list = await detectAllToolsCached();
      const early = earlyVersions.current;
      earlyVersions.current = null;
      const tools = Array.isArray(list) ? list : [];
      setTools(tools.map((tool) => (early && tool.id in early ? withVersion(tool, early[tool.id] ?? null) : tool)));
    });
    loadPaths();
    return () => stops.forEach((stop) => stop());
  }, [applyVersions, loadPaths, read]);

  const refreshAll = () => {
    void run(async () => {
      const list = await detectAllTools();
      setTools(Array.isArray(list) ? list : []);
      setBackgroundIds(new Set());
    });
    loadPaths();
  };

  const replaceTool = (result: ToolDetectionResult) =>
    setTools((list) => list?.map((tool) => (tool.id === result.id ? result : tool)) ?? list);

  // What was installed, and where, is asked again when the install ends; a
  // view shown again later asks anyway as it opens.
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  // An install that ended while the view was away changed what is there:
  // that agent is detected again rather than shown as the cache had it.
  const endedAway = useRef(install !== null && !install.running ? install.toolId : null);
  useEffect(() => {
    const toolId = endedAway.current;
    if (toolId !== null && tools !== null) {
      endedAway.current = null;
      detectTool(toolId).then(replaceTool, () => undefined);
    }
  });
  const startInstall = (toolId: string, version: string) =>
    startKeptInstall(toolId, version, () => {
      if (!mounted.current) return;
      detectTool(toolId).then(replaceTool, () => undefined);
      loadPaths();
    });

  return (
    <div className="agents-view">
      <header className="view-header">
        <div>
          <h1>{t("view.agents.title")}</h1>
          <p className="muted">{t("view.agents.description")}</p>
        </div>
        <button type="button" data-testid="agents-refresh" disabled={refreshing} onClick={refreshAll}>
          {refreshing ? t("agents.refreshing") : t("agents.refresh")}
        </button>
      </header>
      {loadError && (
        <p role="alert" className="dialog-error pre-wrap" data-testid="agents-error">
          {loadError}
        </p>
      )}
      {tools === null && !loadError && <p className="muted">{t("agents.loading")}</p>}
      {tools !== null && tools.length === 0 && <p className="muted">{t("agents.none")}</p>}
      {tools !== null && (
        <div className="agent-list">
          {tools.map((tool) => (
            <AgentCard
              key={tool.id}
              tool={tool}
              path={paths === null ? undefined : pathsFailed ? "unknown" : (paths[tool.id] ?? null)}
              detectingInBackground={backgroundIds.has(tool.id)}
              install={install?.toolId === tool.id ? install : null}
              listed={listedVersions.get(tool.id) ?? null}
              otherInstallRunning={install !== null && install.running && install.toolId !== tool.id}
              onInstall={(version) => startInstall(tool.id, version)}
              onDetected={replaceTool}
              onLaunch={() => setLaunchTool(tool)}
            />
          ))}
        </div>
      )}
      {launchTool && <LaunchDialog tool={launchTool} onClose={() => setLaunchTool(null)} />}
    </div>
  );
}

interface AgentCardProps {
  tool: ToolDetectionResult;
  /** Where the executable was found; undefined while still being looked up, "unknown" when the lookup failed. */
  path: string | null | undefined;
  detectingInBackground: boolean;
  install: InstallState | null;
  /** The last version listing of this agent, kept across views. */
  listed: VersionsState | null;
  otherInstallRunning: boolean;
  onInstall(version: string): void;
  onDetected(result: ToolDetectionResult): void;
  onLaunch(): void;
}

function AgentCard({
  tool,
  path,
  detectingInBackground,
  install,
  listed,
  otherInstallRunning,
  onInstall,
  onDetected,
  onLaunch,
}: AgentCardProps) {
  const { t } = useI18n();
  const errorText = useErrorText();
  const { count, dateTime } = useFormat();
  const id = tool.id;
  // Detecting and listing versions may run together; they share one failure line.
  const { busyWith, error, run, read } = useGuardedRun();
  const detecting = busyWith("detect");
  const listingVersions = listed?.listing ?? false;
  const [customPath, setCustomPath] = useState<string | null>(null);
  const [customDraft, setCustomDraft] = useState("");
  // The custom path has its own failure line, under its field.
  const { busy: savingPath, error: customError, run: runPath, read: readPath } = useGuardedRun();
  const [version, setVersion] = useState("");
  const versions = listed?.versions ?? null;
  const [history, setHistory] = useState<ToolInstallRecord[] | null>(null);
  const [historyOpen, setHistoryOpen] = useState(false);
  const [installer, setInstaller] = useState<ToolInstallerInfo | null>(null);

  // An installer that cannot run (its script address unset) shows why instead of a button.
  useEffect(() => {
    getToolInstallerInfo(id)
      .then((info) => setInstaller(info ?? null))
      .catch(() => setInstaller(null));
  }, [id]);

  useEffect(() => {
    void readPath(async () => {
      const stored = await getToolCustomPath(id);
      const value = typeof stored === "string" ? stored : null;
      setCustomPath(value);
      setCustomDraft(value ?? "");
    });
  }, [id, readPath]);

  const loadHistory = useCallback(() => {
    void read(async () => {
      const rows = await getInstallHistory(id, HISTORY_LIMIT);
      setHistory(Array.isArray(rows) ? rows : []);
    });
  }, [id, read]);

  // A finished install adds a row to the history that is open.
  const installDone = install !== null && !install.running;
  useEffect(() => {
    if (installDone && historyOpen) loadHistory();
  }, [installDone, historyOpen, loadHistory]);

  const detect = () => void run(async () => onDetected(await detectTool(id)), "detect");

  const saveCustomPath = (value: string | null) =>
    void runPath(async () => {
      await setToolCustomPath(id, value);
      setCustomPath(value);
      setCustomDraft(value ?? "");
      detect();
    });

  const loadVersions = () => listVersions(id);

  let state: string;
  if (detecting || detectingInBackground) state = t("agents.detecting");
  else if (!tool.is_installed) state = t("agents.notInstalled");
  else if (tool.version_timed_out) state = t("agents.installedNotCheckedInTime");
  else if (tool.version === "installed") state = t("agents.installedNoVersion");
  else state = t("agents.installedVersion", { version: tool.version ?? "" });

  const installRunning = install?.running ?? false;
  const versionChoice = hasVersionChoice(id);
  const offer = installOffer(tool.is_installed, tool.version, versionChoice ? versions : null);
  // A version picked from the list is installed as it is, whatever the offer says.
  const installLabel =
    version !== ""
      ? t("agents.installThis", { version })
      : offer.kind === "install"
        ? t("agents.install")
        : offer.kind === "upgrade"
          ? t("agents.upgradeTo", { version: offer.to })
          : versionChoice
            ? null
            : t("agents.updateLatest");

  return (
    <article className={`agent-card${tool.is_installed ? " installed" : ""}`} data-testid={`agent-${id}`} aria-labelledby={`agent-${id}-name`}>
      <header className="agent-card-head">
        <h2 id={`agent-${id}-name`}>{tool.display_name}</h2>
        <span className="agent-state" data-testid={`agent-${id}-state`}>
          {state}
        </span>
      </header>
      <dl className="agent-facts">
        <dt>{t("agents.version")}</dt>
        <dd data-testid={`agent-${id}-version`}>{tool.version && tool.version !== "installed" ? tool.version : "—"}</dd>
        <dt>{t("agents.path")}</dt>
        <dd data-testid={`agent-${id}-path`} className="mono">
          {customPath !== null
            ? t("agents.pathCustom", { path: customPath })
            : path === undefined
              ? t("agents.pathLooking")
              : path === "unknown"
                ? t("agents.pathUnknown")
                : (path ?? t("agents.pathNotFound"))}
        </dd>
        <dt>{t("agents.executable")}</dt>
        <dd className="mono">{tool.executable}</dd>
      </dl>

      <form
        className="agent-custom-path"
        onSubmit={(e) => {
          e.preventDefault();
          const value = customDraft.trim();
          saveCustomPath(value === "" ? null : value);
        }}
      >
        <Field id={`agent-${id}-custom`} label={t("agents.customPath")}>
          <div className="field-with-button">
            <input
              id={`agent-${id}-custom`}
              data-testid={`agent-${id}-custom`}
              type="text"
              className="mono"
              spellCheck={false}
              autoComplete="off"
              placeholder={t("agents.customPathPlaceholder")}
              value={customDraft}
              onChange={(e) => setCustomDraft(e.target.value)}
            />
            <button type="submit" data-testid={`agent-${id}-custom-save`} disabled={savingPath}>
              {t("agents.customPathSave")}
            </button>
            {customPath !== null && (
              <button type="button" disabled={savingPath} onClick={() => saveCustomPath(null)}>
                {t("agents.customPathClear")}
              </button>
            )}
          </div>
        </Field>
      </form>
      {customError && (
        <p role="alert" className="dialog-error pre-wrap" data-testid={`agent-${id}-custom-error`}>
          {customError}
        </p>
      )}

      <div className="agent-actions">
        <button type="button" data-testid={`agent-${id}-detect`} disabled={detecting} onClick={detect}>
          {t("agents.detect")}
        </button>
        {versionChoice && (
          <>
            <label className="visually-hidden" htmlFor={`agent-${id}-install-version`}>
              {t("agents.installVersion")}
            </label>
            <Picker
              id={`agent-${id}-install-version`}
              testId={`agent-${id}-install-version`}
              value={version}
              disabled={installRunning}
              options={[{ value: "", label: t("agents.latestVersion") }, ...(versions ?? []).map((v) => ({ value: v, label: v }))]}
              onChange={setVersion}
            />
            {versions === null && (
              <button type="button" data-testid={`agent-${id}-versions`} disabled={listingVersions} onClick={loadVersions}>
                {listingVersions
                  ? t("agents.listingVersions")
                  : tool.is_installed
                    ? t("agents.checkUpdates")
                    : t("agents.loadVersions")}
              </button>
            )}
          </>
        )}
        {installer && !installer.ready ? (
          <p className="muted pre-wrap" role="note" data-testid={`agent-${id}-install-unavailable`}>
            {installer.message !== null && wordBackendText(installer.message, t)}
          </p>
        ) : (
          installLabel !== null && (
            <button
              type="button"
              className={tool.is_installed ? undefined : "primary"}
              data-testid={`agent-${id}-install`}
              disabled={installRunning || otherInstallRunning}
              title={otherInstallRunning ? t("agents.installBusy") : undefined}
              onClick={() => onInstall(version)}
            >
              {installLabel}
            </button>
          )
        )}
        {tool.is_installed && (
          <button type="button" className="primary" data-testid={`agent-${id}-launch`} onClick={onLaunch}>
            {t("agents.launch.button")}
          </button>
        )}
        <button
          type="button"
          data-testid={`agent-${id}-history-toggle`}
          aria-expanded={historyOpen}
          onClick={() => {
            if (!historyOpen) loadHistory();
            setHistoryOpen(!historyOpen);
          }}
        >
          {t("agents.history")}
        </button>
      </div>
      {versions !== null && (
        <p role="status" className="muted" data-testid={`agent-${id}-versions-result`}>
          {offer.kind === "upToDate"
            ? t("agents.upToDate", { version: offer.version })
            : versions.length === 0
              ? t("agents.noVersions")
              : count("agents.versionsListed", versions.length, { newest: versions[0]! })}
        </p>
      )}
      {error && (
        <p role="alert" className="dialog-error pre-wrap" data-testid={`agent-${id}-error`}>
          {error}
        </p>
      )}
      {listed?.failure && (
        <p role="alert" className="dialog-error pre-wrap" data-testid={`agent-${id}-versions-error`}>
          {errorText(listed.failure.error)}
        </p>
      )}

      {install && (
        <div className="agent-install" data-testid={`agent-${id}-install-box`}>
          <InstallProgressBar progress={install.progress} failed={install.failure !== null} testId={`agent-${id}-progress`} />
          {install.messages.length > 0 && (
            <pre className="install-log" data-testid={`agent-${id}-install-log`}>
              {install.messages.map((m) => wordBackendText(m, t)).join("\n")}
            </pre>
          )}
          {install.result && (
            <p role="status" className="install-result" data-testid={`agent-${id}-install-result`}>
              {wordBackendText(install.result, t)}
            </p>
          )}
          {install.failure && (
            <p role="alert" className="dialog-error pre-wrap" data-testid={`agent-${id}-install-error`}>
              {errorText(install.failure.error)}
            </p>
          )}
        </div>
      )}

      {historyOpen && (
        <div className="agent-history" data-testid={`agent-${id}-history`}>
          {history === null ? (
            <p className="muted">{t("agents.loading")}</p>
          ) : history.length === 0 ? (
            <p className="muted">{t("agents.historyEmpty")}</p>
          ) : (
            <table>
              <thead>
                <tr>
                  <th scope="col">{t("agents.historyTime")}</th>
                  <th scope="col">{t("agents.historyVersion")}</th>
                  <th scope="col">{t("agents.historyStatus")}</th>
                  <th scope="col">{t("agents.historyPackage")}</th>
                </tr>
              </thead>
              <tbody>
                {history.map((row) => (
                  <tr key={row.id}>
                    <td>{dateTime(row.installed_at) ?? row.installed_at}</td>
                    <td>
                      {row.previous_version ? `${row.previous_version} → ${row.version}` : row.version}
                    </td>
                    <td>{row.status === "success" ? t("agents.historySuccess") : t("agents.historyFailed")}</td>
                    <td className="mono">{row.npm_package}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
        </div>
      )}
    </article>
  );
}
