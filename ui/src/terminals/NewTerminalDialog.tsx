import { useEffect, useRef, useState } from "react";
import { DirectoryField } from "../components/DirectoryField";
import { showError, type ErrorDescription } from "../errors/errorText";
import { useI18n } from "../i18n";
import { Modal } from "../main/Modal";
import type { TerminalStore } from "./store";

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

  const close = () => store.setNewTerminalOpen(false);
  // The dialog stays until the shell runs: a directory that is not there is
  // said here, in words, and the tab that could not start is taken away.
  const submit = async (e: React.FormEvent) => {
    e.preventDefault();
    setProblem(null);
    let cwd = dir.trim();
    if (cwd.startsWith("~")) {
      const home = await store.homeDirectory();
      if (home && (cwd === "~" || cwd.startsWith("~/"))) cwd = home + cwd.slice(1);
    }
    if (cwd !== "" && !cwd.startsWith("/")) {
      setProblem({ key: "terminals.cwd.notAbsolute" });
      return;
    }
    setOpening(true);
    if (cwd !== "" && !(await store.directoryUsable(cwd))) {
      setOpening(false);
      setProblem({ key: "terminals.cwd.notFound", vars: { path: cwd } });
      return;
    }
    const key = await store.openShell(cwd === "" ? undefined : cwd);
    const state = await store.whenStarted(key);
    setOpening(false);
    if (state?.status === "failed" && state.error) {
      setProblem(state.error);
      void store.close(key);
      return;
    }
    close();
  };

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
        {problem && (
          <p role="alert" className="dialog-error" data-testid="new-terminal-problem">
            {showError(problem, t)}
          </p>
        )}
        <div className="dialog-buttons">
          <button type="button" onClick={close}>
            {t("dialog.cancel")}
          </button>
          <button type="submit" className="primary" data-testid="new-terminal-open" disabled={opening}>
            {opening ? t("terminals.new.opening") : t("terminals.new.open")}
          </button>
        </div>
      </form>
    </Modal>
  );
}
