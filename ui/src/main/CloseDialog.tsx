import { useState } from "react";
import { useI18n } from "../i18n";
import { useErrorText } from "../errors/errorText";
import { exitApp, hideOwnWindow } from "../api/window";
import { Modal } from "./Modal";

/** Asked when the user closes the main window and has not chosen what closing means. */
export function CloseDialog({ onClose }: { onClose(): void }) {
  const { t } = useI18n();
  const errorText = useErrorText();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const act = (action: () => Promise<unknown>) => {
    setBusy(true);
    setError(null);
    action().then(onClose, (e) => {
      setBusy(false);
      setError(errorText(e));
    });
  };

  return (
    <Modal labelledBy="close-dialog-title" describedBy="close-dialog-message" onClose={onClose} testId="close-dialog">
      <h2 id="close-dialog-title">{t("closeDialog.title")}</h2>
      <p id="close-dialog-message">{t("closeDialog.message")}</p>
      {error && (
        <p role="alert" className="dialog-error">
          {error}
        </p>
      )}
      <div className="dialog-buttons">
        <button type="button" id="close-dialog-quit" data-testid="close-dialog-quit" disabled={busy} onClick={() => act(exitApp)}>
          {t("closeDialog.quit")}
        </button>
        <button type="button" id="close-dialog-hide" data-testid="close-dialog-hide" disabled={busy} onClick={() => act(hideOwnWindow)}>
          {t("closeDialog.hide")}
        </button>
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
