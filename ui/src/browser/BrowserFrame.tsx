import { useEffect, useRef, useState, type FormEvent } from "react";
import {
  activateTab,
  addTab,
  closeTab,
  evalScript,
  listTabs,
  loadUrl,
  onTabsChanged,
  prewarmTabMenu,
  showTabMenuFor,
  startDesignMode,
  tabDevtools,
  type BrowserTabs,
} from "../api/browser";
import { useErrorText } from "../errors/errorText";
import { useI18n } from "../i18n";
import { useAiActivity } from "./aiActivity";
import "./browser.css";

/**
 * The browser window's own page: the tab strip and the address bar in the top
 * 70 pixels; the tabs are web views the program lays over the rest.
 */
export function BrowserFrame() {
  const { t } = useI18n();
  const errorText = useErrorText();
  const [tabs, setTabs] = useState<BrowserTabs>({ tabs: [], active: null });
  const [address, setAddress] = useState("");
  const [error, setError] = useState<string | null>(null);
  const active = tabs.tabs.find((x) => x.childLabel === tabs.active) ?? null;
  const acting = useAiActivity();
  const activeRef = useRef<string | null>(null);
  activeRef.current = tabs.active;

  useEffect(() => {
    listTabs().then(setTabs).catch(() => undefined);
    void prewarmTabMenu().catch(() => undefined);
    const off = onTabsChanged(setTabs);
    // The tab views follow the window's size: placing the active tab again fits it.
    let timer: ReturnType<typeof setTimeout> | undefined;
    const onResize = () => {
      clearTimeout(timer);
      timer = setTimeout(() => {
        if (activeRef.current) void activateTab(activeRef.current).catch(() => undefined);
      }, 150);
    };
    window.addEventListener("resize", onResize);
    return () => {
      off();
      window.removeEventListener("resize", onResize);
      clearTimeout(timer);
    };
  }, []);
  useEffect(() => setAddress(active?.url ?? ""), [active?.childLabel, active?.url]);

  const run = (work: () => Promise<unknown>) => {
    setError(null);
    work().catch((e) => setError(errorText(e)));
  };
  const go = (e: FormEvent) => {
    e.preventDefault();
    if (!address.trim()) return;
    run(() => (active ? loadUrl(active.childLabel, address) : addTab(address)));
  };

  return (
    <div className="browser-frame" data-testid="browser-frame">
      <div className="browser-strip" role="tablist">
        {tabs.tabs.map((x) => (
          <div
            key={x.childLabel}
            role="tab"
            tabIndex={0}
            aria-selected={x.childLabel === tabs.active}
            className={`browser-strip-tab${x.childLabel === tabs.active ? " active" : ""}${x.pinned ? " pinned" : ""}`}
            data-testid={`frame-tab-${x.childLabel}`}
            onClick={() => run(() => activateTab(x.childLabel))}
            onKeyDown={(e) => e.key === "Enter" && run(() => activateTab(x.childLabel))}
            onContextMenu={(e) => {
              e.preventDefault();
              const i = tabs.tabs.indexOf(x);
              run(() =>
                showTabMenuFor({
                  childLabel: x.childLabel,
                  x: e.screenX,
                  y: e.screenY,
                  pinned: x.pinned,
                  blank: x.blank,
                  dormant: x.dormant,
                  hasOwner: x.ownerSessionId !== null,
                  canCloseOthers: tabs.tabs.some((o) => o !== x && !o.pinned),
                  canCloseRight: tabs.tabs.slice(i + 1).some((o) => !o.pinned),
                  canReopenClosed: false,
                }),
              );
            }}
            title={x.url}
          >
            <span className="browser-strip-title">{x.title || x.url || t("browser.blank")}</span>
            {acting[x.childLabel] && (
              <span className="browser-strip-ai" data-testid="ai-activity">
                {t("browser.aiActing", { tool: acting[x.childLabel]?.tool ?? "" })}
              </span>
            )}
            {!x.pinned && (
              <button
                type="button"
                aria-label={t("browser.close")}
                onClick={(e) => {
                  e.stopPropagation();
                  run(() => closeTab(x.childLabel));
                }}
              >
                ×
              </button>
            )}
          </div>
        ))}
        <button type="button" className="browser-strip-new" aria-label={t("browser.newTab")} onClick={() => run(() => addTab(""))}>
          +
        </button>
      </div>
      <form className="browser-bar" onSubmit={go}>
        <button type="button" disabled={!active} onClick={() => active && run(() => evalScript(active.childLabel, "history.back()"))}>
          ‹
        </button>
        <button type="button" disabled={!active} onClick={() => active && run(() => evalScript(active.childLabel, "location.reload()"))}>
          ⟳
        </button>
        <input
          data-testid="frame-address"
          aria-label={t("browser.address")}
          value={address}
          onChange={(e) => setAddress(e.target.value)}
          placeholder={t("browser.addressHint")}
        />
        <button type="button" disabled={!active} onClick={() => active && run(() => startDesignMode(active.childLabel))}>
          {t("browser.pick")}
        </button>
        <button type="button" disabled={!active} onClick={() => active && run(() => tabDevtools(active.childLabel))}>
          {t("browser.devtools")}
        </button>
      </form>
      {error && <p className="browser-frame-error">{error}</p>}
      {tabs.tabs.length === 0 && <p className="browser-frame-empty">{t("browser.frameEmpty")}</p>}
    </div>
  );
}
