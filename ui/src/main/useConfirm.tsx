import { useCallback, useRef, useState, type ReactNode } from "react";
import { useI18n } from "../i18n";
import { Modal } from "./Modal";

interface Pending {
  text: string;
  confirmLabel: string;
  resolve(yes: boolean): void;
}

/**
 * An in-window question in place of the browser's confirm box (which is
 * titled with the page's address and ignores the theme). Returns the asking
 * function and the dialog, which the caller renders somewhere in its tree.
 */
export function useConfirm(): [(text: string, confirmLabel?: string) => Promise<boolean>, ReactNode] {
  const { t } = useI18n();
  const [pending, setPending] = useState<Pending | null>(null);
  const current = useRef<Pending | null>(null);

  const answer = useCallback((yes: boolean) => {
    const open = current.current;
    current.current = null;
    setPending(null);
    open?.resolve(yes);
  }, []);

  const ask = useCallback(
    (text: string, confirmLabel?: string) =>
      new Promise<boolean>((resolve) => {
        // A question still open is answered "no" by the new one.
        current.current?.resolve(false);
        const next = { text, confirmLabel: confirmLabel ?? t("dialog.confirm"), resolve };
        current.current = next;
        setPending(next);
      }),
    [t],
  );

  const dialog = pending && (
    <Modal label={t("dialog.confirmTitle")} describedBy="confirm-text" onClose={() => answer(false)} className="confirm-dialog" testId="confirm-dialog">
      <p id="confirm-text" className="confirm-text">
        {pending.text}
      </p>
      <div className="dialog-buttons">
        <button type="button" data-testid="confirm-cancel" data-autofocus onClick={() => answer(false)}>
          {t("dialog.cancel")}
        </button>
        <button type="button" className="primary danger" data-testid="confirm-ok" onClick={() => answer(true)}>
          {pending.confirmLabel}
        </button>
      </div>
    </Modal>
  );
  return [ask, dialog];
}
