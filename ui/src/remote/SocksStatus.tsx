import { useEffect, useState } from "react";
import { ensureRemoteSocksProxy, getRemoteSocksProxyPort } from "../api/remoteHosts";
import { Button } from "../components/form";
import { useGuardedRun } from "../errors/errorText";
import { useI18n } from "../i18n";

/** One host's local SOCKS5 proxy: its address while it runs, or a button that starts it. */
export function SocksStatus({ hostId, alias }: { hostId: string; alias: string }) {
  const { t } = useI18n();
  const [port, setPort] = useState<number | null>(null);
  const { busy, error, run } = useGuardedRun();

  useEffect(() => {
    let live = true;
    // An unreadable state shows the start button, whose own failure is reported.
    getRemoteSocksProxyPort(hostId).then(
      (p) => live && setPort(p),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [hostId]);

  const start = () => run(async () => setPort(await ensureRemoteSocksProxy(hostId)));

  return (
    <div className="remote-socks" role="group" aria-label={t("remote.socks.title")} data-testid={`remote-socks-${alias}`}>
      <span>{t("remote.socks.title")}: </span>
      {port !== null ? (
        <span className="form-help">
          <code>127.0.0.1:{port}</code> {t("remote.socks.note")}
        </span>
      ) : (
        <Button disabled={busy} onClick={() => void start()}>
          {busy ? t("remote.socks.starting") : t("remote.socks.start")}
        </Button>
      )}
      {error && (
        <span className="form-error" role="alert">
          {" "}
          {error}
        </span>
      )}
    </div>
  );
}
