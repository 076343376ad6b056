import { ChevronDown, ChevronRight } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useI18n } from "../i18n";
import { groupedViews, groupOf, type ViewId, type ViewRegistration } from "./views";

interface RailProps {
  active: ViewId;
  onSelect(id: ViewId): void;
  /** Changes whenever the active item should take the focus (after a palette pick). */
  focusRequest: number;
  /** False marks the view as not built yet. */
  isBuilt(view: ViewRegistration): boolean;
}

const FOLDED_KEY = "rail-folded-groups";

function storedFolds(): Set<string> {
  try {
    const raw: unknown = JSON.parse(localStorage.getItem(FOLDED_KEY) ?? "[]");
    return new Set(Array.isArray(raw) ? raw.filter((x): x is string => typeof x === "string") : []);
  } catch {
    return new Set();
  }
}

/**
 * The left rail: the views in foldable groups. Arrows, Home and End move
 * between the views shown; a folded group still shows its active view.
 */
export function Rail({ active, onSelect, focusRequest, isBuilt }: RailProps) {
  const { t } = useI18n();
  const buttons = useRef(new Map<ViewId, HTMLButtonElement>());
  const [folded, setFolded] = useState(storedFolds);

  useEffect(() => {
    if (focusRequest > 0) buttons.current.get(active)?.focus();
    // Only a new request moves the focus, not every change of view.
  }, [focusRequest]);

  const toggle = (group: string) => {
    setFolded((now) => {
      const next = new Set(now);
      if (!next.delete(group)) next.add(group);
      try {
        localStorage.setItem(FOLDED_KEY, JSON.stringify([...next]));
      } catch {
        // A fold that is not kept is still a fold for this run.
      }
      return next;
    });
  };

  const groups = groupedViews();
  const shown = (group: string, view: ViewRegistration) => !folded.has(group) || view.id === active;
  const order = groups.flatMap(({ group, views }) => views.filter((v) => shown(group.id, v)).map((v) => v.id));

  const move = (to: ViewId) => {
    onSelect(to);
    buttons.current.get(to)?.focus();
  };

  const onKeyDown = (e: React.KeyboardEvent) => {
    if (!(e.target instanceof HTMLElement) || e.target.getAttribute("role") !== "tab") return;
    const i = order.indexOf(active);
    const n = order.length;
    const next: Partial<Record<string, number>> = {
      ArrowDown: (i + 1) % n,
      ArrowUp: (i - 1 + n) % n,
      Home: 0,
      End: n - 1,
    };
    const target = next[e.key];
    if (target === undefined) return;
    e.preventDefault();
    move(order[target]!);
  };

  const activeGroup = groupOf(active).id;

  return (
    <nav className="rail" aria-label={t("rail.label")}>
      <div role="tablist" aria-orientation="vertical" aria-label={t("rail.label")} onKeyDown={onKeyDown}>
        {groups.map(({ group, views }) => {
          if (views.length === 0) return null;
          const isFolded = folded.has(group.id);
          const title = t(group.titleKey);
          return (
            <div key={group.id} className="rail-group" role="presentation" data-testid={`rail-group-${group.id}`}>
              <button
                type="button"
                className="rail-group-head"
                aria-expanded={!isFolded}
                title={t("rail.group.toggle", { group: title })}
                data-testid={`rail-group-toggle-${group.id}`}
                data-active={group.id === activeGroup || undefined}
                onClick={() => toggle(group.id)}
              >
                {isFolded ? <ChevronRight size={12} aria-hidden="true" /> : <ChevronDown size={12} aria-hidden="true" />}
                <span>{title}</span>
              </button>
              {views.filter((v) => shown(group.id, v)).map((view) => {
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
          );
        })}
      </div>
    </nav>
  );
}
