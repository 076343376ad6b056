import { useEffect, useRef, useState } from "react";
import type { RemoteHost } from "../api/remoteHosts";
import { killRemoteTmuxSession, listRemoteTmuxSessions } from "../api/terminals";
import { DirectoryField } from "../components/DirectoryField";
import { Field } from "../components/form";
import { expandHome } from "../components/typedPath";
import { describeError, showError, type ErrorDescription } from "../errors/errorText";
import { useI18n } from "../i18n";
import { Modal } from "../main/Modal";
import { useConnectedHosts } from "../remote/useConnectedHosts";
import type { TerminalStore } from "./store";

type DirectoryCheck =
  | { state: "ok"; cwd: string | undefined }
  | { state: "bad"; problem: ErrorDescription };

/**
 * Whether a shell can start in the typed directory: empty is the home
 * directory, "~" stands for it, anything else must be a full path to a
 * directory that is there.
 */
async function checkDirectory(store: TerminalStore, typed: string): Promise<DirectoryCheck> {
  if (typed.trim() === "") return { state: "ok", cwd: undefined };
  const cwd = expandHome(typed, await store.homeDirectory());
  if (!cwd.startsWith("/")) return { state: "bad", problem: { key: "terminals.cwd.notAbsolute" } };
  if (!(await store.directoryUsable(cwd))) return { state: "bad", problem: { key: "terminals.cwd.notFound", vars: { path: cwd } } };
  return { state: "ok", cwd };
}

/** A fresh name for the program's tmux sessions on a host. */
export function newTmuxSessionName(): string {
  return `orvane-${Math.random().toString(36).slice(2, 8)}`;
}

/**
 * A shell on a connected host: the directory there, whether it lives in a
 * tmux session (it then outlives the connection), and the host's tmux
 * sessions, each to attach to again or to close.
 */
function RemoteShellForm({ store, host, onOpened }: { store: TerminalStore; host: RemoteHost; onOpened(key: string): void }) {
  const { t } = useI18n();
  const [dir, setDir] = useState("");
  const [useTmux, setUseTmux] = useState(host.use_tmux);
  const [name, setName] = useState(newTmuxSessionName);
  const [sessions, setSessions] = useState<string[] | null>(null);
  const [problem, setProblem] = useState<ErrorDescription | null>(null);
  const [opening, setOpening] = useState(false);

  const refresh = () =>
    listRemoteTmuxSessions(host.id)
      .then(setSessions)
      .catch((e) => {
        setSessions([]);
        setProblem(describeError(e));
      });
  useEffect(() => {
    setSessions(null);
    setUseTmux(host.use_tmux);
    void refresh();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [host.id]);

  const open = async (tmuxSession?: string) => {
    setProblem(null);
    setOpening(true);
    const key = store.openRemoteShell(host.id, host.alias, { cwd: dir.trim() || undefined, tmuxSession });
    const failure = await store.startFailure(key);
    setOpening(false);
    if (failure) setProblem(failure);
    else onOpened(key);
  };
  const closeSession = (session: string) => {
    setProblem(null);
    killRemoteTmuxSession(host.id, session)
      .catch((e) => setProblem(describeError(e)))
      .finally(() => void refresh());
  };

  return (
    <>
      <Field id="new-terminal-remote-dir" label={t("terminals.remote.directory")}>
        <input
          id="new-terminal-remote-dir"
          data-testid="new-terminal-remote-dir"
          value={dir}
          placeholder={t("terminals.remote.directoryPlaceholder")}
          onChange={(e) => setDir(e.target.value)}
        />
      </Field>
      <Field id="new-terminal-tmux" label={t("terminals.remote.tmux")} inline>
        <input id="new-terminal-tmux" type="checkbox" checked={useTmux} data-testid="new-terminal-tmux" onChange={(e) => setUseTmux(e.target.checked)} />
      </Field>
      {useTmux && (
        <input
          aria-label={t("terminals.remote.tmuxName")}
          data-testid="new-terminal-tmux-name"
          value={name}
          onChange={(e) => setName(e.target.value)}
        />
      )}
      <h3>{t("terminals.remote.sessions")}</h3>
      {sessions === null ? (
        <p>{t("terminals.remote.loading")}</p>
      ) : sessions.length === 0 ? (
        <p data-testid="tmux-sessions-empty">{t("terminals.remote.noSessions")}</p>
      ) : (
        <ul data-testid="tmux-sessions">
          {sessions.map((session) => (
            <li key={session} data-testid="tmux-session">
              <span>{session}</span>{" "}
              <button type="button" disabled={opening} onClick={() => void open(session)}>
                {t("terminals.remote.attach")}
              </button>{" "}
              <button type="button" onClick={() => closeSession(session)}>
                {t("terminals.remote.closeSession")}
              </button>
            </li>
          ))}
        </ul>
      )}
      {problem && (
        <p role="alert" className="dialog-error" data-testid="new-terminal-problem">
          {showError(problem, t)}
        </p>
      )}
      <div className="dialog-buttons">
        <button type="button" onClick={() => store.setNewTerminalOpen(false)}>
          {t("dialog.cancel")}
        </button>
        <button
          type="button"
          className="primary"
          data-testid="new-terminal-open"
          disabled={opening || (useTmux && !name.startsWith("orvane-"))}
          onClick={() => void open(useTmux ? name : undefined)}
        >
          {opening ? t("terminals.new.opening") : t("terminals.new.open")}
        </button>
      </div>
    </>
  );
}

/** Asks in which directory the new terminal's shell starts; the home directory is offered first. */
export function NewTerminalDialog({ store }: { store: TerminalStore }) {
  const hosts = useConnectedHosts();
  const [where, setWhere] = useState("");
  const host = hosts.find((h) => h.id === where);
  const { t } = useI18n();
  const [dir, setDir] = useState("");
  const [problem, setProblem] = useState<ErrorDescription | null>(null);
  const [opening, setOpening] = useState(false);
  const touched = useRef(false);

  useEffect(() => {
    let live = true;
    void store.homeDirectory().then((home) => {
      if (live && home && !touched.current) setDir(home);
    });
    return () => {
      live = false;
    };
  }, [store]);

  // The directory is checked as it is typed; the shell starts only in one that is there.
  // While a check runs the last verdict stays on screen (no flicker as one
  // types) but the start waits for the new one.
  const [check, setCheck] = useState<DirectoryCheck>({ state: "ok", cwd: undefined });
  const [checking, setChecking] = useState(true);
  useEffect(() => {
    let live = true;
    setChecking(true);
    void checkDirectory(store, dir).then((result) => {
      if (!live) return;
      setCheck(result);
      setChecking(false);
    });
    return () => {
      live = false;
    };
  }, [store, dir]);

  const close = () => store.setNewTerminalOpen(false);
  // The dialog stays until the shell runs: a start that still fails (the
  // directory went meanwhile, or may not be entered) is said here, in words,
  // and the tab that could not start is taken away.
  const submit = async (e: React.FormEvent) => {
    e.preventDefault();
    if (checking || check.state !== "ok" || opening) return;
    setProblem(null);
    setOpening(true);
    const key = await store.openShell(check.cwd);
    const failure = await store.startFailure(key);
    setOpening(false);
    if (failure) {
      setProblem(failure);
      return;
    }
    close();
    // The dialog hands the focus back to where it was opened from as it
    // closes; the new shell takes it after that, so typing goes to the shell.
    setTimeout(() => store.focus(key), 0);
  };
  const shown = problem ?? (check.state === "bad" ? check.problem : null);

  return (
    <Modal labelledBy="new-terminal-title" onClose={close} testId="new-terminal-dialog">
      {hosts.length > 0 && (
        <Field id="new-terminal-where" label={t("terminals.remote.where")}>
          <select id="new-terminal-where" data-testid="new-terminal-where" value={where} onChange={(e) => setWhere(e.target.value)}>
            <option value="">{t("terminals.remote.thisComputer")}</option>
            {hosts.map((h) => (
              <option key={h.id} value={h.id}>
                {h.alias}
              </option>
            ))}
          </select>
        </Field>
      )}
      {host ? (
        <div>
          <h2 id="new-terminal-title">{t("terminals.new.title")}</h2>
          <RemoteShellForm
            store={store}
            host={host}
            onOpened={(key) => {
              close();
              setTimeout(() => store.focus(key), 0);
            }}
          />
        </div>
      ) : (
      <form onSubmit={(e) => void submit(e)}>
        <h2 id="new-terminal-title">{t("terminals.new.title")}</h2>
        <DirectoryField
          id="new-terminal-dir"
          label={t("terminals.new.directory")}
          value={dir}
          placeholder={t("terminals.new.directoryPlaceholder")}
          autoFocus
          onChange={(value) => {
            touched.current = true;
            setDir(value);
            setProblem(null);
          }}
        />
        {shown && (
          <p role="alert" className="dialog-error" data-testid="new-terminal-problem">
            {showError(shown, t)}
          </p>
        )}
        <div className="dialog-buttons">
          <button type="button" onClick={close}>
            {t("dialog.cancel")}
          </button>
          <button type="submit" className="primary" data-testid="new-terminal-open" disabled={opening || checking || check.state !== "ok"}>
            {opening ? t("terminals.new.opening") : t("terminals.new.open")}
          </button>
        </div>
      </form>
      )}
    </Modal>
  );
}
