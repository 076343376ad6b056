import { useEffect, useRef } from "react";
import { useI18n } from "../i18n";
import { VIEWS, type ViewId, type ViewRegistration } from "./views";

interface RailProps {
  active: ViewId;
  onSelect(id: ViewId): void;
  /** Changes whenever the active item should take the focus (after a palette pick). */
  focusRequest: number;
  /** False marks the view as not built yet. */
  isBuilt(view: ViewRegistration): boolean;
}

/** The left rail: one tab per view; arrows, Home and End move between them. */
export function Rail({ active, onSelect, focusRequest, isBuilt }: RailProps) {
  const { t } = useI18n();
  const buttons = useRef(new Map<ViewId, HTMLButtonElement>());

  useEffect(() => {
    if (focusRequest > 0) buttons.current.get(active)?.focus();
    // Only a new request moves the focus, not every change of view.
  }, [focusRequest]);

  const move = (to: ViewId) => {
    onSelect(to);
    buttons.current.get(to)?.focus();
  };

  const onKeyDown = (e: React.KeyboardEvent) => {
    const i = VIEWS.findIndex((v) => v.id === active);
    const n = VIEWS.length;
    const next: Partial<Record<string, number>> = {
      ArrowDown: (i + 1) % n,
      ArrowUp: (i - 1 + n) % n,
      Home: 0,
      End: n - 1,
    };
    const target = next[e.key];
    if (target === undefined) return;
    e.preventDefault();
    move(VIEWS[target]!.id);
  };

  return (
    <nav className="rail" aria-label={t("rail.label")}>
      <div role="tablist" aria-orientation="vertical" aria-label={t("rail.label")} onKeyDown={onKeyDown}>
        {VIEWS.map((view) => {
          const { id, icon: Icon } = view;
          const built = isBuilt(view);
          return (
            <button
              key={id}
              ref={(el) => {
                if (el) buttons.current.set(id, el);
                else buttons.current.delete(id);
              }}
              type="button"
              role="tab"
              id={`rail-${id}`}
              data-testid={`rail-item-${id}`}
              data-built={built}
              aria-selected={id === active}
              aria-controls="view-panel"
              tabIndex={id === active ? 0 : -1}
              className={built ? "rail-item" : "rail-item not-built"}
              // The title may be cut to fit the rail's width; the tooltip has it whole.
              title={built ? t(view.titleKey) : `${t(view.titleKey)} · ${t("view.notBuilt")}`}
              onClick={() => onSelect(id)}
            >
              {Icon && (
                <span className="rail-icon" aria-hidden="true">
                  <Icon size={16} strokeWidth={1.75} />
                </span>
              )}
              <span className="rail-title">{t(view.titleKey)}</span>
              {!built && (
                <span className="rail-note" data-testid={`rail-later-${id}`}>
                  {t("view.notBuilt")}
                </span>
              )}
            </button>
          );
        })}
      </div>
    </nav>
  );
}
