// A compact strip above the views while agents orchestrate sessions here:
// each watcher with the sessions it waits for and what they are doing, the
// messages a person has to release, and the latest wake-up.
import { useEffect, useState, useSyncExternalStore } from "react";
import { useI18n, type MessageKey } from "../i18n";
import type { Orchestrator, OrchestratedView } from "./orchestrator";
import "./orchestration.css";

function stateText(t: (k: MessageKey, v?: Record<string, string | number>) => string, view: OrchestratedView | undefined) {
  if (!view) return t("orchestration.state.closed");
  if (view.state === "starting" || view.state === "running" || view.state === "idle") return t(`orchestration.state.${view.state}`);
  return t("orchestration.state.other", { reason: view.state });
}

function minutesLeft(until: number, now: number): string {
  const minutes = Math.max(0, Math.ceil((until - now) / 60_000));
  return minutes >= 60 ? `${Math.floor(minutes / 60)}h${String(minutes % 60).padStart(2, "0")}m` : `${minutes}m`;
}

export function OrchestrationStrip({ orchestrator }: { orchestrator: Orchestrator }) {
  const { t } = useI18n();
  const snapshot = useSyncExternalStore(orchestrator.subscribe, orchestrator.getSnapshot);
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 30_000);
    return () => clearInterval(timer);
  }, []);
  const byId = new Map(snapshot.sessions.map((s) => [s.sessionId, s]));
  const titleOf = (id: string) => byId.get(id)?.title || id.slice(0, 8);
  const waiting = snapshot.sessions.filter((s) => s.queued.some((q) => q.mode === "confirm" && !q.released));
  const last = snapshot.events[0];
  if (snapshot.watchers.length === 0 && waiting.length === 0 && !last) return null;
  return (
    <section className="orchestration-strip" aria-label={t("orchestration.title")} data-testid="orchestration-strip">
      <h2>{t("orchestration.title")}</h2>
      {snapshot.watchers.map((w) => (
        <div key={w.id} className="orchestration-watcher" data-testid="orchestration-watcher" data-watcher-id={w.id}>
          <span>{t("orchestration.watching", { count: w.watching.length, notify: titleOf(w.notifySessionId) })}</span>
          {w.label && <span>{t("orchestration.label", { label: w.label })}</span>}
          <span>{t("orchestration.remaining", { time: minutesLeft(w.timeoutAt, now) })}</span>
          <ul>
            {w.watching.map((id) => (
              <li
                key={id}
                className="orchestration-session"
                data-testid="watched-session"
                data-session-id={id}
                data-state={byId.get(id)?.state ?? "closed"}
              >
                {titleOf(id)} · {stateText(t, byId.get(id))}
              </li>
            ))}
          </ul>
        </div>
      ))}
      {waiting.length > 0 && (
        <ul className="orchestration-queues">
          {waiting.map((s) => (
            <li key={s.sessionId} className="orchestration-session">
              {s.title} · {t("orchestration.queued", { count: s.queued.length })}{" "}
              <button
                type="button"
                onClick={() => {
                  const next = s.queued.find((q) => q.mode === "confirm" && !q.released);
                  if (next) orchestrator.release(s.sessionId, next.id);
                }}
              >
                {t("orchestration.release")}
              </button>
            </li>
          ))}
        </ul>
      )}
      {last && (
        <span className="orchestration-event" data-testid="orchestration-last-event" data-delivered={String(last.delivered)}>
          {t("orchestration.lastEvent", { status: t(`orchestration.event.${last.status}`), session: titleOf(last.sessionId) })}
          {!last.delivered && ` · ${t("orchestration.undelivered")}`}
          {last.blocked && ` · ${t("orchestration.blocked")}`}
        </span>
      )}
    </section>
  );
}
