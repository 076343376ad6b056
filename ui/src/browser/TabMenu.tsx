import { useEffect, useLayoutEffect, useRef, useState } from "react";
import {
  closeTab,
  closeTabMenu,
  evalScript,
  listTabs,
  onTabMenuData,
  pinTab,
  placeTabMenu,
  stagedTabMenu,
  tabDevtools,
  type TabMenuPayload,
} from "../api/browser";
import { useI18n } from "../i18n";
import "./browser.css";

/**
 * The tab context menu: a small window of its own (it must float above the
 * tab views). It draws the staged tab's actions, sizes and places its window
 * at the click, and hides when it loses the focus or an action is chosen.
 */
export function TabMenu() {
  const { t } = useI18n();
  const [payload, setPayload] = useState<TabMenuPayload | null>(null);
  const box = useRef<HTMLDivElement>(null);

  useEffect(() => {
    void stagedTabMenu().then((p) => p && setPayload(p), () => undefined);
    const off = onTabMenuData(setPayload);
    const blur = () => void closeTabMenu(false).catch(() => undefined);
    window.addEventListener("blur", blur);
    return () => {
      off();
      window.removeEventListener("blur", blur);
    };
  }, []);
  useLayoutEffect(() => {
    if (!payload || !box.current) return;
    const r = box.current.getBoundingClientRect();
    void placeTabMenu(payload.x, payload.y, Math.ceil(r.width), Math.ceil(r.height)).catch(() => undefined);
  }, [payload]);
  if (!payload) return null;

  const label = payload.childLabel;
  const act = (work: () => Promise<unknown>) => () => {
    void work()
      .catch(() => undefined)
      .finally(() => void closeTabMenu(true).catch(() => undefined));
  };
  const closeMany = (which: "others" | "right") => async () => {
    const { tabs } = await listTabs();
    const at = tabs.findIndex((x) => x.childLabel === label);
    const doomed = tabs.filter((x, i) => x.childLabel !== label && !x.pinned && (which === "others" || i > at));
    for (const x of doomed) await closeTab(x.childLabel);
  };
  return (
    <div className="tab-menu" ref={box} role="menu" data-testid="tab-menu">
      <button role="menuitem" type="button" onClick={act(() => pinTab(label, !payload.pinned))}>
        {payload.pinned ? t("browser.unpin") : t("browser.pin")}
      </button>
      {!payload.blank && !payload.dormant && (
        <>
          <button role="menuitem" type="button" onClick={act(() => evalScript(label, "location.reload()"))}>
            {t("browser.reload")}
          </button>
          <button role="menuitem" type="button" onClick={act(() => tabDevtools(label))}>
            {t("browser.devtools")}
          </button>
        </>
      )}
      <hr />
      <button role="menuitem" type="button" onClick={act(() => closeTab(label))}>
        {t("browser.close")}
      </button>
      <button role="menuitem" type="button" disabled={!payload.canCloseOthers} onClick={act(closeMany("others"))}>
        {t("browser.closeOthers")}
      </button>
      <button role="menuitem" type="button" disabled={!payload.canCloseRight} onClick={act(closeMany("right"))}>
        {t("browser.closeRight")}
      </button>
    </div>
  );
}
