import { ArrowDown, ArrowUp } from "lucide-react";
import { useCallback, useEffect, useState } from "react";
import { deleteQueued, listQueue, reorderQueue, startQueued, updateQueued, type QueuedSubmission } from "./api";
import { useGuardedRun } from "../errors/errorText";
import { useI18n } from "../i18n";
import { Modal } from "../main/Modal";
import { moveInOrder, otherParts, queuedText } from "./queue";
import { FormError } from "../components/form";

interface Props {
  threadId: string;
  /** Changes when the app-server says the queue changed. */
  version: number;
  /** A turn runs: starting another from the queue would be refused. */
  running: boolean;
  onTurn(turnId: string | null): void;
}

/**
 * The messages waiting for the next turn. Keyboard: arrows move between
 * entries, Alt+Up/Down moves an entry, Enter edits, Delete removes (after one question).
 */
export function QueuePanel({ threadId, version, running, onTurn }: Props) {
  const { t } = useI18n();
  const { error, run: act, read } = useGuardedRun();
  const [items, setItems] = useState<QueuedSubmission[]>([]);
  const [editing, setEditing] = useState<{ id: string; text: string } | null>(null);
  const [removing, setRemoving] = useState<QueuedSubmission | null>(null);

  // The list read after an action keeps the action's failure shown.
  const load = useCallback(() => {
    void read(() => listQueue(threadId)).then((r) => r && setItems(r.data ?? []));
  }, [threadId, read]);
  useEffect(() => load(), [load, version]);

  const move = (id: string, delta: number) => {
    const order = moveInOrder(
      items.map((q) => q.id),
      id,
      delta,
    );
    if (!order) return;
    // Shown at once; the list read after the answer (or the change notice) settles it.
    setItems(order.map((i) => items.find((q) => q.id === i)!));
    void act(() => reorderQueue(threadId, order)).then(load);
  };
  const saveEdit = () => {
    if (!editing || !editing.text.trim()) return;
    const id = editing.id;
    void act(async () => {
      await updateQueued(threadId, id, editing.text.trim());
      setEditing(null);
      load();
    });
  };
  const remove = (q: QueuedSubmission) =>
    act(async () => {
      await deleteQueued(threadId, q.id);
      setRemoving(null);
      load();
    });
  const start = (id?: string) =>
    act(async () => {
      const r = await startQueued(threadId, id);
      onTurn(r.turn?.id ?? null);
      load();
    });

  const onKey = (e: React.KeyboardEvent<HTMLLIElement>, q: QueuedSubmission, index: number) => {
    if (e.target !== e.currentTarget) return;
    // The list, held now: the event's own target is gone by the next frame.
    const list = e.currentTarget.parentElement;
    const focusAt = (i: number) => (list?.children[i] as HTMLElement | undefined)?.focus();
    if (e.key === "ArrowUp" || e.key === "ArrowDown") {
      e.preventDefault();
      const delta = e.key === "ArrowUp" ? -1 : 1;
      if (e.altKey) {
        move(q.id, delta);
        // Focus follows the entry it moved.
        requestAnimationFrame(() => focusAt(Math.min(items.length - 1, Math.max(0, index + delta))));
      } else focusAt(index + delta);
    } else if (e.key === "Enter") {
      e.preventDefault();
      setEditing({ id: q.id, text: queuedText(q) });
    } else if (e.key === "Delete") {
      e.preventDefault();
      setRemoving(q);
    }
  };

  if (items.length === 0 && !error) return null;
  return (
    <section className="codex-queue" aria-label={t("codex.queue.title", { n: items.length })}>
      <div className="codex-queue-head">
        <h3>{t("codex.queue.title", { n: items.length })}</h3>
        <button type="button" disabled={running || items.length === 0} onClick={() => void start()}>
          {t("codex.queue.startNext")}
        </button>
      </div>
      <FormError text={error} />
      <ol aria-label={t("codex.queue.title", { n: items.length })} aria-describedby="codex-queue-keys">
        {items.map((q, i) => (
          <li key={q.id} tabIndex={0} data-testid="codex-queued" onKeyDown={(e) => onKey(e, q, i)}>
            <span className="codex-queue-text">{queuedText(q) || t("codex.queue.noText")}</span>
            {otherParts(q) > 0 && <span className="codex-queue-extra">{t("codex.queue.attachments", { n: otherParts(q) })}</span>}
            <span className="codex-queue-actions">
              <button type="button" aria-label={t("codex.queue.up")} title={t("codex.queue.up")} disabled={i === 0} onClick={() => move(q.id, -1)}>
                <ArrowUp size={14} aria-hidden="true" />
              </button>
              <button
                type="button"
                aria-label={t("codex.queue.down")}
                title={t("codex.queue.down")}
                disabled={i === items.length - 1}
                onClick={() => move(q.id, 1)}
              >
                <ArrowDown size={14} aria-hidden="true" />
              </button>
              <button type="button" onClick={() => setEditing({ id: q.id, text: queuedText(q) })}>
                {t("codex.queue.edit")}
              </button>
              <button type="button" disabled={running} onClick={() => void start(q.id)}>
                {t("codex.queue.startThis")}
              </button>
              <button type="button" onClick={() => setRemoving(q)}>
                {t("codex.queue.remove")}
              </button>
            </span>
          </li>
        ))}
      </ol>
      <p id="codex-queue-keys" className="visually-hidden">
        {t("codex.queue.keys")}
      </p>
      {editing && (
        <Modal labelledBy="codex-queue-edit" onClose={() => setEditing(null)} testId="codex-queue-edit">
          <h2 id="codex-queue-edit">{t("codex.queue.editTitle")}</h2>
          <textarea
            aria-label={t("codex.message")}
            data-autofocus
            value={editing.text}
            onChange={(e) => setEditing({ ...editing, text: e.target.value })}
            onKeyDown={(e) => {
              if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
                e.preventDefault();
                saveEdit();
              }
            }}
          />
          <div className="dialog-buttons">
            <button type="button" onClick={() => setEditing(null)}>
              {t("codex.queue.cancel")}
            </button>
            <button type="button" className="primary" disabled={!editing.text.trim()} onClick={saveEdit}>
              {t("codex.queue.save")}
            </button>
          </div>
        </Modal>
      )}
      {removing && (
        <Modal labelledBy="codex-queue-remove" onClose={() => setRemoving(null)}>
          <p id="codex-queue-remove">{t("codex.queue.confirmRemove", { text: queuedText(removing).slice(0, 80) })}</p>
          <div className="dialog-buttons">
            <button type="button" data-autofocus onClick={() => setRemoving(null)}>
              {t("codex.queue.keep")}
            </button>
            <button type="button" onClick={() => void remove(removing)}>
              {t("codex.queue.remove")}
            </button>
          </div>
        </Modal>
      )}
    </section>
  );
}
