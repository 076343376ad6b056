import { useCallback, useEffect, useRef, useState } from "react";
import { openFileInSystem } from "../api/files";
import {
  checkPortListening,
  deleteProjectTask,
  getTaskUiState,
  importCandidates,
  listAllProjectTasks,
  listProjectTasks,
  resolveTaskArtifactDir,
  setTaskUiState,
  restartProjectTask,
  runtimeStatus,
  scanProjectTasks,
  startProjectTask,
  stopPortProcess,
  stopProjectTask,
  type ProjectTask,
  type ProjectTaskUiState,
  type TaskCandidate,
  type TaskRuntimeStatus,
} from "./api";
import { ProjectField } from "../components/ProjectField";
import { useGuardedRun } from "../errors/errorText";
import { useI18n } from "../i18n";
import { baseName } from "../terminals/store";
import { useOptionalTerminalStore } from "../terminals/TerminalsContext";
import { openTaskTerminal } from "./taskStartRequests";
import "./tasks.css";

const PROJECT_KEY = "tasks-project";
const POLL_MS = 2000;

/** The projects whose task lists are pinned, among those that have tasks. */
async function pinnedProjects(): Promise<string[]> {
  const projects = [...new Set((await listAllProjectTasks()).map((task) => task.project_path))];
  const states = await Promise.all(projects.map((p) => getTaskUiState(p)));
  return states.filter((s) => s.isPinned).map((s) => s.projectPath);
}

/** One project's tasks: scan and import, run and stop in terminals, their state and ports. */
export function TasksView() {
  const { t } = useI18n();
  const terminals = useOptionalTerminalStore();
  const [draft, setDraft] = useState(() => localStorage.getItem(PROJECT_KEY) ?? "");
  const [project, setProject] = useState(draft);
  const [tasks, setTasks] = useState<ProjectTask[]>([]);
  const [status, setStatus] = useState<Record<number, TaskRuntimeStatus>>({});
  const [ports, setPorts] = useState<Record<number, boolean>>({});
  const [candidates, setCandidates] = useState<TaskCandidate[] | null>(null);
  const [picked, setPicked] = useState<Set<number>>(new Set());
  const [notice, setNotice] = useState<string | null>(null);
  // The last run whose command ended by itself, said beside what an action did.
  const [ended, setEnded] = useState<string | null>(null);
  const { error, run } = useGuardedRun();
  const [ui, setUi] = useState<ProjectTaskUiState | null>(null);
  const [pinned, setPinned] = useState<string[]>([]);


  // The states seen last, to tell a run whose command just ended.
  const seen = useRef<Record<number, string>>({});
  const refresh = useCallback(async () => {
    if (project.trim() === "") return;
    const [list, states] = await Promise.all([listProjectTasks(project), runtimeStatus()]);
    setTasks(list);
    setStatus(Object.fromEntries(states.map((s) => [s.task_id, s])));
    for (const s of states) {
      const task = list.find((x) => x.id === s.task_id);
      if (task && seen.current[s.task_id] === "running" && (s.status === "crashed" || s.status === "exited"))
        setEnded(t("tasks.ended", { name: task.name, code: String(s.exit_code ?? "") }));
      seen.current[s.task_id] = s.status;
    }
    const withPorts = list.filter((x) => x.port_hint !== null);
    const listening = await Promise.all(withPorts.map((x) => checkPortListening(x.port_hint!)));
    setPorts(Object.fromEntries(withPorts.map((x, i) => [x.id, listening[i]!])));
  }, [project, t]);

  useEffect(() => {
    void run(refresh);
    const timer = setInterval(() => void refresh().catch(() => undefined), POLL_MS);
    return () => clearInterval(timer);
  }, [refresh, run]);

  // The project's panel state, and the pinned projects offered above it.
  useEffect(() => {
    let live = true;
    setUi(null);
    void run(async () => {
      const [state, pins] = await Promise.all([project.trim() === "" ? null : getTaskUiState(project), pinnedProjects()]);
      if (!live) return;
      setUi(state);
      setPinned(pins);
    });
    return () => {
      live = false;
    };
  }, [project, run]);
  // Shown at once; clicks in quick succession each build on the one before.
  const latestUi = useRef(ui);
  latestUi.current = ui;
  const setPanel = (change: Partial<Pick<ProjectTaskUiState, "isFolded" | "isPinned">>) => {
    const current = latestUi.current;
    if (!current) return;
    const next = { ...current, ...change };
    latestUi.current = next;
    setUi(next);
    void run(async () => {
      await setTaskUiState(next.projectPath, next.isFolded, next.isPinned);
      setPinned(await pinnedProjects());
    });
  };
  const openOutput = (task: ProjectTask) =>
    act(async () => {
      const dir = await resolveTaskArtifactDir(task.id);
      await openFileInSystem(dir.path);
      setNotice(t(dir.found ? "tasks.output.opened" : "tasks.output.missing", { path: dir.path }));
    });

  const open = (path: string) => {
    localStorage.setItem(PROJECT_KEY, path);
    setDraft(path);
    setCandidates(null);
    setProject(path);
  };
  // Scan before Open: the folder typed is opened and scanned; no folder at
  // all is said beside the button instead of a press that does nothing.
  const scan = () => {
    const target = project !== "" && draft === project ? project : draft.trim();
    if (target === "") {
      setNotice(t("tasks.scan.noProject"));
      return;
    }
    if (target !== project) open(target);
    return run(async () => {
      setNotice(null);
      const found = await scanProjectTasks(target);
      setCandidates(found);
      setPicked(new Set(found.map((_, i) => i)));
    });
  };
  const importPicked = () =>
    run(async () => {
      await importCandidates(project, (candidates ?? []).filter((_, i) => picked.has(i)));
      setCandidates(null);
      await refresh();
    });
  const act = (work: () => Promise<unknown>) =>
    run(async () => {
      setNotice(null);
      await work();
      await refresh();
    });
  // Without the terminal panel (a detached window) the task still starts.
  const show = (task: ProjectTask) => (terminals ? openTaskTerminal(terminals, task.id, task.name) : startProjectTask(task.id));

  return (
    <section className="tasks-view" data-testid="tasks-view">
      <header>
        <h1>{t("view.tasks.title")}</h1>
        <ProjectField
          id="tasks-project"
          label={t("tasks.project")}
          placeholder={t("tasks.project")}
          value={draft}
          onChange={setDraft}
          onOpen={open}
          openLabel={t("tasks.load")}
          openTestId="tasks-open"
          local
        />
        <button type="button" data-testid="tasks-scan" onClick={() => void scan()}>
          {t("tasks.scan")}
        </button>
      </header>
      {pinned.length > 0 && (
        <nav className="tasks-pinned" aria-label={t("tasks.pinned")} data-testid="tasks-pinned">
          {pinned.map((p) => (
            <button key={p} type="button" title={p} aria-pressed={p === project} onClick={() => open(p)}>
              {baseName(p)}
            </button>
          ))}
        </nav>
      )}
      {error && (
        <p role="alert" className="tasks-error">
          {error}
        </p>
      )}
      {notice && (
        <p className="tasks-notice" role="status" data-testid="tasks-notice">
          {notice}
        </p>
      )}
      {ended && (
        <p className="tasks-ended" role="status" data-testid="tasks-ended">
          {ended}
        </p>
      )}
      {candidates && (
        <div className="tasks-candidates" data-testid="tasks-candidates">
          <h2>{t("tasks.candidates")}</h2>
          <ul>
            {candidates.map((c, i) => (
              <li key={`${c.source}|${c.command}|${i}`}>
                <label>
                  <input
                    type="checkbox"
                    checked={picked.has(i)}
                    onChange={() =>
                      setPicked((p) => {
                        const next = new Set(p);
                        if (!next.delete(i)) next.add(i);
                        return next;
                      })
                    }
                  />
                  <strong>{c.name}</strong> <code>{c.command}</code> <small>{c.source}</small>
                </label>
              </li>
            ))}
          </ul>
          <button type="button" data-testid="tasks-import" onClick={() => void importPicked()} disabled={picked.size === 0}>
            {t("tasks.import")}
          </button>
        </div>
      )}
      {tasks.length === 0 && project !== "" && !candidates && <p>{t("tasks.empty")}</p>}
      {ui && tasks.length > 0 && (
        <div className="tasks-panel-bar" data-testid="tasks-panel-bar">
          <span>
            {t("tasks.summary", {
              count: String(tasks.length),
              running: String(tasks.filter((task) => status[task.id]?.status === "running").length),
            })}
          </span>
          <button type="button" data-testid="tasks-fold" aria-expanded={!ui.isFolded} onClick={() => setPanel({ isFolded: !ui.isFolded })}>
            {t(ui.isFolded ? "tasks.unfold" : "tasks.fold")}
          </button>
          <button type="button" data-testid="tasks-pin" aria-pressed={ui.isPinned} onClick={() => setPanel({ isPinned: !ui.isPinned })}>
            {t(ui.isPinned ? "tasks.unpin" : "tasks.pin")}
          </button>
        </div>
      )}
      <ul className="tasks-list" data-testid="tasks-list" hidden={ui?.isFolded === true}>
        {tasks.map((task) => {
          const s = status[task.id];
          const state = s?.status ?? "idle";
          const running = state === "running";
          return (
            <li key={task.id} data-testid={`task-${task.id}`} data-status={state}>
              <div className="tasks-row">
                <strong>{task.name}</strong>
                <code>{task.command}</code>
                <span className={`tasks-status tasks-status-${state}`}>
                  {state === "crashed" ? t("tasks.status.crashed", { code: String(s?.exit_code ?? "") }) : t(`tasks.status.${state}`)}
                </span>
                {task.port_hint !== null && (
                  <span className="tasks-port" data-testid={`task-port-${task.id}`} data-listening={ports[task.id] ? "yes" : "no"}>
                    {t(ports[task.id] ? "tasks.port.listening" : "tasks.port.free", { port: String(task.port_hint) })}
                  </span>
                )}
              </div>
              <div className="tasks-actions">
                {running ? (
                  <>
                    <button type="button" data-testid={`task-stop-${task.id}`} onClick={() => void act(() => stopProjectTask(task.id))}>
                      {t("tasks.stop")}
                    </button>
                    <button type="button" onClick={() => void act(() => show(task))}>
                      {t("tasks.terminal")}
                    </button>
                  </>
                ) : (
                  <>
                    <button type="button" data-testid={`task-run-${task.id}`} onClick={() => void act(() => show(task))}>
                      {t("tasks.run")}
                    </button>
                    {/* A command that ended leaves its terminal open with what it wrote, until stopped. */}
                    {s?.pty_pid != null && (
                      <>
                        <button type="button" data-testid={`task-stop-${task.id}`} onClick={() => void act(() => stopProjectTask(task.id))}>
                          {t("tasks.stop")}
                        </button>
                        {terminals && (
                          <button
                            type="button"
                            data-testid={`task-terminal-${task.id}`}
                            onClick={() => terminals.attach({ title: task.name, pid: s.pty_pid!, sessionId: null })}
                          >
                            {t("tasks.terminal")}
                          </button>
                        )}
                      </>
                    )}
                  </>
                )}
                <button
                  type="button"
                  onClick={() =>
                    void act(async () => {
                      const terminal = await restartProjectTask(task.id);
                      terminals?.attach({ title: task.name, pid: terminal, sessionId: null });
                    })
                  }
                >
                  {t("tasks.restart")}
                </button>
                {task.port_hint !== null && ports[task.id] && (
                  <button
                    type="button"
                    data-testid={`task-free-port-${task.id}`}
                    onClick={() =>
                      void act(async () => {
                        const n = await stopPortProcess(task.port_hint!);
                        setNotice(t("tasks.port.ended", { n: String(n) }));
                      })
                    }
                  >
                    {t("tasks.freePort")}
                  </button>
                )}
                <button type="button" data-testid={`task-output-${task.id}`} onClick={() => void openOutput(task)}>
                  {t("tasks.output")}
                </button>
                <button type="button" onClick={() => void act(() => deleteProjectTask(task.id))}>
                  {t("tasks.delete")}
                </button>
              </div>
            </li>
          );
        })}
      </ul>
    </section>
  );
}
