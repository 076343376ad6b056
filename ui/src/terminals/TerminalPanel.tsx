import { useEffect, useRef, useState } from "react";
import { ChevronDown, ChevronUp, Search, X } from "lucide-react";
import { SearchBox } from "../components/form";
import { showError } from "../errors/errorText";
import { useI18n } from "../i18n";
import { clampPanelHeight, storedPanelHeight, storePanelHeight } from "./panelHeight";
import type { SessionView } from "./session";
import type { TerminalStore } from "./store";
import { useTerminalStore, useTerminals } from "./TerminalsContext";
import "./terminals.css";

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

/**
 * Find in the active terminal's scrollback (the terminal library's search):
 * Enter finds the next match, Shift+Enter the one before, Escape closes the
 * bar and gives the terminal its keys back.
 */
function FindBar({ store, tabKey, onClose }: { store: TerminalStore; tabKey: string; onClose(): void }) {
  const { t } = useI18n();
  const [query, setQuery] = useState("");
  const [missed, setMissed] = useState(false);
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => field.current?.focus(), []);
  useEffect(() => () => store.session(tabKey)?.clearFind(), [store, tabKey]);
  const find = (direction: "next" | "previous", text = query) => {
    const found = store.session(tabKey)?.find(text, direction) ?? false;
    setMissed(text !== "" && !found);
  };
  const close = () => {
    store.session(tabKey)?.clearFind();
    onClose();
  };
  return (
    <div className="terminal-find" role="search" aria-label={t("terminals.find.label")} data-testid="terminal-find">
      <Search size={14} aria-hidden="true" />
      <SearchBox
        ref={field}
        label={t("terminals.find.label")}
        placeholder={t("terminals.find.placeholder")}
        aria-invalid={missed}
        data-testid="terminal-find-input"
        value={query}
        onChange={(e) => {
          setQuery(e.target.value);
          // As the person types, the first match from the end of the output is shown.
          find("previous", e.target.value);
        }}
        onKeyDown={(e) => {
          if (e.key === "Enter") {
            e.preventDefault();
            find(e.shiftKey ? "previous" : "next");
          } else if (e.key === "Escape") {
            e.preventDefault();
            close();
          }
        }}
      />
      {missed && (
        <span className="terminal-find-none" role="status" data-testid="terminal-find-none">
          {t("terminals.find.none")}
        </span>
      )}
      <button type="button" className="icon-button" aria-label={t("terminals.find.previous")} title={t("terminals.find.previous")} onClick={() => find("previous")}>
        <ChevronUp size={14} aria-hidden="true" />
      </button>
      <button type="button" className="icon-button" aria-label={t("terminals.find.next")} title={t("terminals.find.next")} onClick={() => find("next")}>
        <ChevronDown size={14} aria-hidden="true" />
      </button>
      <button type="button" className="icon-button" aria-label={t("terminals.find.close")} title={t("terminals.find.close")} data-testid="terminal-find-close" onClick={close}>
        <X size={14} aria-hidden="true" />
      </button>
    </div>
  );
}

/** A tab's name being edited in place: Enter keeps it, Escape or leaving the field without a name does not. */
function TabRename({ title, onDone }: { title: string; onDone(title: string | null): void }) {
  const { t } = useI18n();
  const [value, setValue] = useState(title);
  return (
    <input
      className="terminal-tab-rename"
      aria-label={t("terminals.rename.label")}
      data-testid="terminal-tab-rename"
      autoFocus
      value={value}
      onFocus={(e) => e.currentTarget.select()}
      onChange={(e) => setValue(e.target.value)}
      onBlur={() => onDone(value)}
      onKeyDown={(e) => {
        e.stopPropagation();
        if (e.key === "Enter") onDone(value);
        else if (e.key === "Escape") onDone(null);
      }}
    />
  );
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
  const [renaming, setRenaming] = useState<string | null>(null);
  const [finding, setFinding] = useState(false);
  const finishRename = (key: string, title: string | null) => {
    setRenaming(null);
    if (title !== null) store.rename(key, title);
    tabButtons.current.get(key)?.focus();
  };

  const onTabKeyDown = (e: React.KeyboardEvent) => {
    if (tabs.length === 0 || renaming) return;
    if (e.key === "F2" && activeKey) {
      e.preventDefault();
      setRenaming(activeKey);
      return;
    }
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
                {renaming === tab.key ? (
                  <TabRename title={tab.title} onDone={(title) => finishRename(tab.key, title)} />
                ) : (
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
                  title={t("terminals.rename")}
                  onClick={() => store.activate(tab.key)}
                  onDoubleClick={() => setRenaming(tab.key)}
                >
                  {tab.title}
                  {status && <span className="terminal-tab-status"> · {status}</span>}
                </button>
                )}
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
        {/* Find comes and goes with the active tab; it sits before New terminal so that New terminal
            never moves under a pointer on its way to it while the view settles. */}
        {active && !folded && (
          <button
            type="button"
            className="terminal-bar-button"
            data-testid={`terminal-find-open-${variant}`}
            aria-pressed={finding}
            title={t("terminals.find.shortcut")}
            onClick={() => setFinding(!finding)}
          >
            <Search size={13} aria-hidden="true" /> {t("terminals.find")}
          </button>
        )}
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
          onKeyDown={(e) => {
            // Ctrl+Shift+F, which the terminal leaves to the window, opens the find bar.
            if (e.ctrlKey && e.shiftKey && !e.altKey && e.key.toLowerCase() === "f") {
              e.preventDefault();
              setFinding(true);
            }
          }}
        >
          {finding && (
            <FindBar
              key={`find-${active.key}`}
              store={store}
              tabKey={active.key}
              onClose={() => {
                setFinding(false);
                store.session(active.key)?.focus();
              }}
            />
          )}
          <TabNotices tab={active} store={store} />
          <TerminalHost key={active.key} store={store} tabKey={active.key} />
        </div>
      )}
    </section>
  );
}
