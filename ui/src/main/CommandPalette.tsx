import { useState } from "react";
import { useI18n } from "../i18n";
import { Modal } from "./Modal";
import { VIEW_IDS, viewTitleKey, type ViewId } from "./views";

interface CommandPaletteProps {
  onPick(id: ViewId): void;
  onClose(): void;
}

/** Ctrl+K: type to filter the views, arrows to choose, Enter to open, Escape to leave. */
export function CommandPalette({ onPick, onClose }: CommandPaletteProps) {
  const { t } = useI18n();
  const [query, setQuery] = useState("");
  const [index, setIndex] = useState(0);

  const needle = query.trim().toLocaleLowerCase();
  const items = VIEW_IDS.filter(
    (id) => needle === "" || id.includes(needle) || t(viewTitleKey(id)).toLocaleLowerCase().includes(needle),
  );
  const current = items.length > 0 ? Math.min(index, items.length - 1) : -1;

  const onKeyDown = (e: React.KeyboardEvent) => {
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      if (items.length === 0) return;
      const step = e.key === "ArrowDown" ? 1 : -1;
      setIndex((current + step + items.length) % items.length);
    } else if (e.key === "Enter") {
      e.preventDefault();
      if (current >= 0) onPick(items[current]!);
    }
  };

  return (
    <Modal label={t("palette.label")} onClose={onClose} className="palette" testId="palette">
      <input
        id="palette-input"
        data-testid="palette-input"
        data-autofocus
        type="text"
        role="combobox"
        aria-label={t("palette.label")}
        aria-expanded="true"
        aria-controls="palette-list"
        aria-activedescendant={current >= 0 ? `palette-option-${items[current]}` : undefined}
        autoComplete="off"
        spellCheck={false}
        placeholder={t("palette.placeholder")}
        value={query}
        onChange={(e) => {
          setQuery(e.target.value);
          setIndex(0);
        }}
        onKeyDown={onKeyDown}
      />
      <ul id="palette-list" role="listbox" aria-label={t("palette.label")} className="palette-list">
        {items.map((id, i) => (
          <li
            key={id}
            id={`palette-option-${id}`}
            data-testid={`palette-option-${id}`}
            role="option"
            aria-selected={i === current}
            className="palette-option"
            onMouseMove={() => setIndex(i)}
            onClick={() => onPick(id)}
          >
            {t(viewTitleKey(id))}
          </li>
        ))}
      </ul>
      {items.length === 0 && (
        <p className="palette-empty" role="status">
          {t("palette.empty")}
        </p>
      )}
    </Modal>
  );
}
