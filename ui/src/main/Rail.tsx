import { useEffect, useRef } from "react";
import { useI18n } from "../i18n";
import { VIEW_IDS, viewTitleKey, type ViewId } from "./views";

interface RailProps {
  active: ViewId;
  onSelect(id: ViewId): void;
  /** Changes whenever the active item should take the focus (after a palette pick). */
  focusRequest: number;
}

/** The left rail: one tab per view; arrows, Home and End move between them. */
export function Rail({ active, onSelect, focusRequest }: RailProps) {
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
    const i = VIEW_IDS.indexOf(active);
    const n = VIEW_IDS.length;
    const next: Partial<Record<string, number>> = {
      ArrowDown: (i + 1) % n,
      ArrowUp: (i - 1 + n) % n,
      Home: 0,
      End: n - 1,
    };
    const target = next[e.key];
    if (target === undefined) return;
    e.preventDefault();
    move(VIEW_IDS[target]!);
  };

  return (
    <nav className="rail" aria-label={t("rail.label")}>
      <div role="tablist" aria-orientation="vertical" aria-label={t("rail.label")} onKeyDown={onKeyDown}>
        {VIEW_IDS.map((id) => (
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
            aria-selected={id === active}
            aria-controls="view-panel"
            tabIndex={id === active ? 0 : -1}
            className="rail-item"
            onClick={() => onSelect(id)}
          >
            {t(viewTitleKey(id))}
          </button>
        ))}
      </div>
    </nav>
  );
}
