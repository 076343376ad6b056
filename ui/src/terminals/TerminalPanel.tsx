import { useEffect, useRef, useState } from "react";
import { X } from "lucide-react";
import { showError } from "../errors/errorText";
import { useI18n } from "../i18n";
import { clampPanelHeight, storedPanelHeight, storePanelHeight } from "./panelHeight";
import type { SessionView } from "./session";
import type { TerminalStore } from "./store";
import { useTerminalStore, useTerminals } from "./TerminalsContext";

/** Puts the session's screen into this box while it is shown, and keeps it fitted. */
function TerminalHost({ store, tabKey }: { store: TerminalStore; tabKey: string }) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const session = store.session(tabKey);
    const el = box.current;
    if (!session || !el) return;
    session.attach(el);
    let frame = 0;
    const observer =
      typeof ResizeObserver === "undefined"
        ? null
        : new ResizeObserver(() => {
            cancelAnimationFrame(frame);
            frame = requestAnimationFrame(() => session.fit());
          });
    observer?.observe(el);
    return () => {
      observer?.disconnect();
      cancelAnimationFrame(frame);
      session.detach(el);
    };
  }, [store, tabKey]);
  return <div ref={box} className="terminal-host" data-testid={`terminal-host-${tabKey}`} />;
}

function TabNotices({ tab, store }: { tab: SessionView; store: TerminalStore }) {
  const { t } = useI18n();
  const notices: Array<{ id: string; text: string; alert?: boolean }> = [];
  tab.gaps.forEach((gap, i) =>
    notices.push({
      id: `gap-${i}`,
      text: t("terminals.gap", { missed: gap.missed, requested: gap.requested, actual: gap.actual }),
    }),
  );
  if (tab.note) notices.push({ id: "note", text: showError(tab.note, t) });
  if (tab.error) notices.push({ id: "error", text: showError(tab.error, t), alert: true });
  if (tab.status === "exited") {
    notices.push({
      id: "exit",
      text: tab.exitCode === null ? t("terminals.exitedNoCode") : t("terminals.exited", { code: tab.exitCode }),
    });
  }
  if (notices.length === 0) return null;
  return (
    <div className="terminal-notices" data-testid={`terminal-notices-${tab.key}`}>
      {notices.map((n) => (
        <p
          key={n.id}
          role={n.alert ? "alert" : "status"}
          className={n.alert ? "terminal-notice error" : "terminal-notice"}
          data-testid={`terminal-notice-${n.id}`}
        >
          {n.text}
        </p>
      ))}
      {(tab.gaps.length > 0 || tab.error || tab.note) && (
        <button type="button" className="link-button" onClick={() => store.clearNotices(tab.key)}>
          {t("error.dismiss")}
        </button>
      )}
    </div>
  );
}

function statusLabel(tab: SessionView, t: ReturnType<typeof useI18n>["t"]): string {
  if (tab.status === "starting") return t("terminals.status.starting");
  if (tab.status === "failed") return t("terminals.status.failed");
  if (tab.status === "exited") return t("terminals.status.exited");
  return "";
}

interface TerminalPanelProps {
  /** "full": the terminal view; "docked": the bottom panel under the other views. */
  variant: "full" | "docked";
}

const KEY_STEP = 24;

/**
 * The docked panel's top edge: drag it (or focus it and use the arrow keys)
 * to change the panel's height, which is kept for the next start.
 */
function ResizeHandle({ height, onChange }: { height: number; onChange(height: number, done: boolean): void }) {
  const { t } = useI18n();
  const viewport = () => window.innerHeight;
  return (
    <div
      role="separator"
      aria-orientation="horizontal"
      aria-label={t("panel.terminals.resize")}
      aria-valuenow={height}
      aria-valuemin={0}
      aria-valuemax={viewport()}
      tabIndex={0}
      className="panel-resize"
      data-testid="bottom-panel-resize"
      onMouseDown={(e) => {
        if (e.button !== 0) return;
        // No text selection and no focus change while the edge is dragged.
        e.preventDefault();
        const startY = e.clientY;
        const startHeight = height;
        const at = (ev: MouseEvent) => clampPanelHeight(startHeight + (startY - ev.clientY), viewport());
        const move = (ev: MouseEvent) => onChange(at(ev), false);
        const up = (ev: MouseEvent) => {
          document.removeEventListener("mousemove", move);
          document.removeEventListener("mouseup", up);
          onChange(at(ev), true);
        };
        document.addEventListener("mousemove", move);
        document.addEventListener("mouseup", up);
      }}
      onKeyDown={(e) => {
        const step = e.key === "ArrowUp" ? KEY_STEP : e.key === "ArrowDown" ? -KEY_STEP : 0;
        if (step === 0) return;
        e.preventDefault();
        onChange(clampPanelHeight(height + step, viewport()), true);
      }}
    />
  );
}

/** The terminal tabs, their screens, and the notices the terminal service sends. */
export function TerminalPanel({ variant }: TerminalPanelProps) {
  const { t } = useI18n();
  const store = useTerminalStore();
  const { tabs, activeKey, hostLost, error, collapsed } = useTerminals();
  const tabButtons = useRef(new Map<string, HTMLButtonElement>());
  const folded = variant === "docked" && collapsed;
  const active = tabs.find((tab) => tab.key === activeKey) ?? null;
  const [height, setHeight] = useState(() => storedPanelHeight(window.innerHeight));
  const resizable = variant === "docked" && !folded && tabs.length > 0;

  const onTabKeyDown = (e: React.KeyboardEvent) => {
    if (tabs.length === 0) return;
    const at = Math.max(0, tabs.findIndex((tab) => tab.key === activeKey));
    const moves: Partial<Record<string, number>> = {
      ArrowRight: (at + 1) % tabs.length,
      ArrowLeft: (at - 1 + tabs.length) % tabs.length,
      Home: 0,
      End: tabs.length - 1,
    };
    const to = moves[e.key];
    if (to === undefined) return;
    e.preventDefault();
    const key = tabs[to]!.key;
    store.activate(key);
    tabButtons.current.get(key)?.focus();
  };

  return (
    <section
      className={`terminal-panel ${variant}${folded ? " folded" : ""}${tabs.length === 0 ? " empty" : ""}`}
      aria-label={t("panel.terminals.label")}
      data-testid={variant === "docked" ? "bottom-panel" : "terminal-panel"}
      style={resizable ? { height } : undefined}
    >
      {resizable && (
        <ResizeHandle
          height={height}
          onChange={(next, done) => {
            setHeight(next);
            if (done) storePanelHeight(next);
          }}
        />
      )}
      {hostLost && (
        <div className="error-banner" role="alert" data-testid="pty-host-lost">
          <span>{t("terminals.hostLost")}</span>
        </div>
      )}
      {error && (
        <div className="error-banner" role="alert" data-testid="terminal-error">
          <span>{showError(error, t)}</span>
          <button type="button" onClick={() => store.dismissError()}>
            {t("error.dismiss")}
          </button>
        </div>
      )}
      <div className="terminal-bar">
        {tabs.length === 0 && (
          <p className="terminal-empty" data-testid="terminal-empty">
            {t("panel.terminals.empty")}
          </p>
        )}
        <div
          role="tablist"
          aria-label={t("panel.terminals.label")}
          className="terminal-tabs"
          hidden={tabs.length === 0}
          onKeyDown={onTabKeyDown}
        >
          {tabs.map((tab) => {
            const selected = tab.key === activeKey;
            const status = statusLabel(tab, t);
            return (
              <div key={tab.key} className="terminal-tab" role="presentation">
                <button
                  ref={(el) => {
                    if (el) tabButtons.current.set(tab.key, el);
                    else tabButtons.current.delete(tab.key);
                  }}
                  type="button"
                  role="tab"
                  id={`terminal-tab-${tab.key}`}
                  data-testid={`terminal-tab-${tab.key}`}
                  aria-selected={selected}
                  aria-controls={`terminal-tabpanel-${variant}`}
                  tabIndex={selected ? 0 : -1}
                  className={`terminal-tab-button status-${tab.status}`}
                  onClick={() => store.activate(tab.key)}
                >
                  {tab.title}
                  {status && <span className="terminal-tab-status"> · {status}</span>}
                </button>
                <button
                  type="button"
                  className="terminal-tab-close"
                  data-testid={`terminal-close-${tab.key}`}
                  aria-label={t("terminals.close", { title: tab.title })}
                  title={t("terminals.close", { title: tab.title })}
                  onClick={() => void store.close(tab.key)}
                >
                  <X size={13} aria-hidden="true" />
                </button>
              </div>
            );
          })}
        </div>
        <button
          type="button"
          className="terminal-bar-button"
          data-testid={variant === "docked" ? "terminal-new-docked" : "terminal-new"}
          title={t("terminals.newShortcut")}
          onClick={() => store.setNewTerminalOpen(true)}
        >
          {t("terminals.new.button")}
        </button>
        {variant === "docked" && tabs.length > 0 && (
          <button
            type="button"
            className="terminal-bar-button"
            data-testid="terminal-fold"
            aria-expanded={!collapsed}
            onClick={() => store.setCollapsed(!collapsed)}
          >
            {collapsed ? t("terminals.unfold") : t("terminals.fold")}
          </button>
        )}
      </div>
      {!folded && active && (
        <div
          id={`terminal-tabpanel-${variant}`}
          role="tabpanel"
          aria-labelledby={`terminal-tab-${active.key}`}
          className="terminal-tabpanel"
        >
          <TabNotices tab={active} store={store} />
          <TerminalHost key={active.key} store={store} tabKey={active.key} />
        </div>
      )}
    </section>
  );
}
