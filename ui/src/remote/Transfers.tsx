import { useEffect, useState } from "react";
import { onTransferProgress, sftpTransferCancel, type TransferProgress } from "../api/remoteHosts";
import { Button } from "../components/form";
import { useI18n } from "../i18n";

/** The transfers of this window: progress, speed, the outcome, and cancel while one runs. */
export function TransfersPanel() {
  const { t } = useI18n();
  const [items, setItems] = useState<Record<number, TransferProgress & { started: number }>>({});

  useEffect(
    () =>
      onTransferProgress((p) =>
        setItems((all) => ({ ...all, [p.id]: { ...p, started: all[p.id]?.started ?? Date.now() } })),
      ),
    [],
  );

  const list = Object.values(items).sort((a, b) => b.id - a.id);
  if (list.length === 0) return null;
  return (
    <ul className="remote-transfers" aria-label={t("remote.transfers.title")} data-testid="remote-transfers">
      {list.map((p) => {
        const seconds = Math.max(0.001, (Date.now() - p.started) / 1000);
        const percent = p.total > 0 ? Math.floor((p.transferred * 100) / p.total) : null;
        return (
          <li key={p.id} data-testid={`transfer-${p.id}`}>
            {t(`remote.transfers.kind.${p.kind}`)} {p.name} → <span className="mono">{p.target}</span>{" "}
            {p.status === "running" && (
              <>
                <progress max={p.total || undefined} value={p.transferred} />{" "}
                {percent !== null ? `${percent}% ` : ""}
                {Math.round(p.transferred / seconds / 1024)} KiB/s{" "}
                <Button onClick={() => void sftpTransferCancel(p.id)}>{t("remote.cancel")}</Button>
              </>
            )}
            {p.status === "done" && t("remote.transfers.done", { bytes: p.transferred })}
            {p.status === "cancelled" && t("remote.transfers.cancelled")}
            {p.status === "error" && (
              <span className="form-error" role="alert">
                {p.error}
              </span>
            )}
          </li>
        );
      })}
    </ul>
  );
}
