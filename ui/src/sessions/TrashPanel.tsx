import { useCallback, useEffect, useState } from "react";
import { useFormat } from "../format";
import { useI18n } from "../i18n";
import { emptyTrash, getTrashSessions, permanentlyDeleteSession, restoreSession } from "../api/sessions";
import { useErrorText } from "../errors/errorText";
import { useConfirm } from "../main/useConfirm";
import type { Session } from "./types";

/** The trash: restore one session, delete one for good, or empty it. */
export function TrashPanel({ onChanged }: { onChanged(): void }) {
  const { t } = useI18n();
  const { age } = useFormat();
  const errorText = useErrorText();
  const [list, setList] = useState<Session[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [confirm, confirmDialog] = useConfirm();
  const refresh = useCallback(() => {
    getTrashSessions()
      .then(setList)
      .catch((e) => setError(errorText(e)));
  }, [errorText]);
  useEffect(refresh, [refresh]);
  const act = (p: Promise<unknown>) =>
    p
      .then(() => {
        refresh();
        onChanged();
      })
      .catch((e) => setError(errorText(e)));
  const purge = (s: Session) => {
    void confirm(t("sessions.trash.confirmDelete", { title: s.title }), t("sessions.trash.delete")).then(
      (yes) => {
        if (yes) void act(permanentlyDeleteSession(s.id));
      },
    );
  };
  const empty = () => {
    void confirm(t("sessions.trash.confirmEmpty"), t("sessions.trash.empty")).then((yes) => {
      if (yes) void act(emptyTrash());
    });
  };
  return (
    <section className="session-trash" aria-label={t("sessions.tab.trash")}>
      {confirmDialog}
      {error && (
        <p role="alert" className="dialog-error">
          {error}
        </p>
      )}
      <p className="muted">{t("sessions.trash.hint")}</p>
      {list && list.length > 0 && (
        <button type="button" data-testid="trash-empty" onClick={empty}>
          {t("sessions.trash.empty")}
        </button>
      )}
      {list === null ? null : list.length === 0 ? (
        <p className="empty">{t("sessions.trash.none")}</p>
      ) : (
        <ul className="session-rows">
          {list.map((s) => (
            <li key={s.id} data-testid="trash-row">
              <span className="session-title">{s.title}</span>
              <span className="muted">{t("sessions.trash.deletedAt", { time: age(s.deleted_at) ?? s.deleted_at ?? "—" })}</span>
              <button type="button" onClick={() => act(restoreSession(s.id))}>
                {t("sessions.trash.restore")}
              </button>
              <button type="button" onClick={() => purge(s)}>
                {t("sessions.trash.delete")}
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
