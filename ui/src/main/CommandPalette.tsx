import { useState } from "react";
import { useI18n } from "../i18n";
import { Modal } from "./Modal";

export interface PaletteItem {
  /** Stable id; also matched by the filter. */
  id: string;
  label: string;
  /** A short remark after the label (a view that is not built yet). */
  note?: string;
  run(): void;
}

interface CommandPaletteProps {
  items: readonly PaletteItem[];
  onClose(): void;
}

/** Ctrl+K (Ctrl+Shift+P, also inside a terminal): type to filter the views and actions, arrows to choose, Enter to run, Escape to leave. */
export function CommandPalette({ items: all, onClose }: CommandPaletteProps) {
  const { t } = useI18n();
  const [query, setQuery] = useState("");
  const [index, setIndex] = useState(0);

  const needle = query.trim().toLocaleLowerCase();
  const items = all.filter(
    (item) => needle === "" || item.id.includes(needle) || item.label.toLocaleLowerCase().includes(needle),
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
      if (current >= 0) items[current]!.run();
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
        aria-activedescendant={current >= 0 ? `palette-option-${items[current]!.id}` : undefined}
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
        {items.map((item, i) => (
          <li
            key={item.id}
            id={`palette-option-${item.id}`}
            data-testid={`palette-option-${item.id}`}
            role="option"
            aria-selected={i === current}
            className={item.note ? "palette-option not-built" : "palette-option"}
            onMouseMove={() => setIndex(i)}
            onClick={() => item.run()}
          >
            {item.label}
            {item.note && <span className="palette-note">{item.note}</span>}
          </li>
        ))}
      </ul>
      {items.length === 0 && (
        <p className="palette-empty" role="status">
          {t("palette.empty")}
        </p>
      )}
      <p className="palette-hint muted" data-testid="palette-hint">
        {t("palette.hint")}
      </p>
    </Modal>
  );
}
