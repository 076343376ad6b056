import { useEffect, useState } from "react";
import { useCapabilities } from "../api/capabilities";
import { trayIconShown } from "../api/desktopTray";
import { useI18n } from "../i18n";
import { useGuardedRun } from "../errors/errorText";
import { exitApp, hideOwnWindow } from "../api/window";
import { Modal } from "./Modal";

/**
 * Asked when the user closes the main window and has not chosen what closing
 * means. Quitting while shells run asks once more, naming them: they end with
 * the program. A quit the user already chose (the tray's Quit, the close
 * behaviour "quit") asks only that second question (`quitOnly`).
 */
export function CloseDialog({
  onClose,
  running = [],
  quitOnly = false,
}: {
  onClose(): void;
  running?: readonly string[];
  quitOnly?: boolean;
}) {
  const { t } = useI18n();
  const { busy, error, run } = useGuardedRun();
  const [quitAsked, setQuitAsked] = useState(quitOnly);
  // Hiding is offered only while a tray icon can bring the window back.
  const caps = useCapabilities();
  const [trayShown, setTrayShown] = useState(true);
  useEffect(() => {
    if (!(caps instanceof Map && caps.has("tray_icon_shown"))) return;
    let live = true;
    trayIconShown().then(
      (shown) => live && setTrayShown(shown),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [caps]);

  const act = (action: () => Promise<unknown>) =>
    void run(async () => {
      await action();
      onClose();
    });

  if (quitAsked)
    return (
      <Modal labelledBy="close-dialog-title" describedBy="close-dialog-message" onClose={onClose} testId="close-dialog">
        <h2 id="close-dialog-title">{t("closeDialog.runningTitle")}</h2>
        <p id="close-dialog-message">{t("closeDialog.running", { count: running.length })}</p>
        <ul data-testid="close-dialog-running">
          {running.map((name, i) => (
            <li key={i}>{name}</li>
          ))}
        </ul>
        {error && (
          <p role="alert" className="dialog-error">
            {error}
          </p>
        )}
        <div className="dialog-buttons">
          <button type="button" data-autofocus data-testid="close-dialog-back" onClick={() => (quitOnly ? onClose() : setQuitAsked(false))}>
            {t("closeDialog.back")}
          </button>
          <button type="button" className="danger" data-testid="close-dialog-quit-anyway" disabled={busy} onClick={() => act(exitApp)}>
            {t("closeDialog.quitAnyway")}
          </button>
        </div>
      </Modal>
    );

  return (
    <Modal labelledBy="close-dialog-title" describedBy="close-dialog-message" onClose={onClose} testId="close-dialog">
      <h2 id="close-dialog-title">{t("closeDialog.title")}</h2>
      <p id="close-dialog-message">{trayShown ? t("closeDialog.message") : t("closeDialog.messageNoTray")}</p>
      {error && (
        <p role="alert" className="dialog-error">
          {error}
        </p>
      )}
      <div className="dialog-buttons">
        <button
          type="button"
          id="close-dialog-quit"
          data-testid="close-dialog-quit"
          disabled={busy}
          onClick={() => (running.length > 0 ? setQuitAsked(true) : act(exitApp))}
        >
          {t("closeDialog.quit")}
        </button>
        {trayShown && (
          <button type="button" id="close-dialog-hide" data-testid="close-dialog-hide" disabled={busy} onClick={() => act(hideOwnWindow)}>
            {t("closeDialog.hide")}
          </button>
        )}
        <button
          type="button"
          id="close-dialog-cancel"
          data-testid="close-dialog-cancel"
          data-autofocus
          className="primary"
          onClick={onClose}
        >
          {t("closeDialog.cancel")}
        </button>
      </div>
    </Modal>
  );
}
