import { useEffect, useRef, useState } from "react";
import { DirectoryField } from "../components/DirectoryField";
import { useI18n } from "../i18n";
import { Modal } from "../main/Modal";
import type { TerminalStore } from "./store";

/** Asks in which directory the new terminal's shell starts; the home directory is offered first. */
export function NewTerminalDialog({ store }: { store: TerminalStore }) {
  const { t } = useI18n();
  const [dir, setDir] = useState("");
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
  const submit = (e: React.FormEvent) => {
    e.preventDefault();
    close();
    const cwd = dir.trim();
    void store.openShell(cwd === "" ? undefined : cwd);
  };

  return (
    <Modal labelledBy="new-terminal-title" onClose={close} testId="new-terminal-dialog">
      <form onSubmit={submit}>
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
          }}
        />
        <div className="dialog-buttons">
          <button type="button" onClick={close}>
            {t("dialog.cancel")}
          </button>
          <button type="submit" className="primary" data-testid="new-terminal-open">
            {t("terminals.new.open")}
          </button>
        </div>
      </form>
    </Modal>
  );
}
