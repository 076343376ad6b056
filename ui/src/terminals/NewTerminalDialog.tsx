import { useEffect, useRef, useState } from "react";
import { DirectoryField } from "../components/DirectoryField";
import { expandHome } from "../components/typedPath";
import { showError, type ErrorDescription } from "../errors/errorText";
import { useI18n } from "../i18n";
import { Modal } from "../main/Modal";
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

/** Asks in which directory the new terminal's shell starts; the home directory is offered first. */
export function NewTerminalDialog({ store }: { store: TerminalStore }) {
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
    const state = await store.whenStarted(key);
    setOpening(false);
    if (state?.status === "failed" && state.error) {
      setProblem(state.error);
      void store.close(key);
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
    </Modal>
  );
}
