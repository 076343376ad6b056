import { ChevronDown } from "lucide-react";
import { useEffect, useId, useRef, useState } from "react";

export interface PickerOption {
  value: string;
  label: string;
}

interface PickerProps {
  value: string;
  options: readonly PickerOption[];
  onChange(value: string): void;
  /** The accessible name, when no <label> points at `id`. */
  label?: string;
  id?: string;
  testId?: string;
  disabled?: boolean;
}

/**
 * A drop-down list drawn by the page in the theme's colours. The native
 * <select> opens the desktop toolkit's own menu, which ignores the page's
 * theme (a white list over a dark window). Keys: arrows move (and open),
 * Enter or Space picks, Escape closes, Home/End jump.
 */
export function Picker({ value, options, onChange, label, id, testId, disabled }: PickerProps) {
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(0);
  const root = useRef<HTMLDivElement>(null);
  const listId = useId();
  const current = options.find((o) => o.value === value) ?? options[0];

  useEffect(() => {
    if (!open) return;
    const away = (e: MouseEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", away);
    return () => document.removeEventListener("mousedown", away);
  }, [open]);

  const show = () => {
    setActive(Math.max(0, options.findIndex((o) => o.value === value)));
    setOpen(true);
  };
  const pick = (option: PickerOption | undefined) => {
    setOpen(false);
    if (option && option.value !== value) onChange(option.value);
  };

  const onKeyDown = (e: React.KeyboardEvent) => {
    if (disabled || options.length === 0) return;
    const moves: Partial<Record<string, number>> = {
      ArrowDown: Math.min(options.length - 1, active + 1),
      ArrowUp: Math.max(0, active - 1),
      Home: 0,
      End: options.length - 1,
    };
    if (e.key in moves) {
      e.preventDefault();
      if (!open) show();
      else setActive(moves[e.key]!);
    } else if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      if (open) pick(options[active]);
      else show();
    } else if (e.key === "Escape" && open) {
      // Only the list closes; a dialog around the picker stays.
      e.preventDefault();
      e.stopPropagation();
      setOpen(false);
    } else if (e.key === "Tab") {
      setOpen(false);
    }
  };

  return (
    <div className="picker" ref={root}>
      <button
        type="button"
        id={id}
        role="combobox"
        aria-label={label}
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={listId}
        aria-activedescendant={open ? `${listId}-${active}` : undefined}
        data-testid={testId}
        data-value={value}
        disabled={disabled}
        className="picker-button"
        onClick={() => (open ? setOpen(false) : show())}
        onKeyDown={onKeyDown}
      >
        <span className="picker-label">{current?.label ?? ""}</span>
        <ChevronDown size={14} aria-hidden="true" />
      </button>
      {open && (
        <ul id={listId} role="listbox" aria-label={label} className="picker-list">
          {options.map((option, i) => (
            <li
              key={option.value}
              id={`${listId}-${i}`}
              role="option"
              aria-selected={option.value === value}
              data-value={option.value}
              className={i === active ? "picker-option active" : "picker-option"}
              onMouseMove={() => setActive(i)}
              onMouseDown={(e) => e.preventDefault()}
              onClick={() => pick(option)}
            >
              {option.label}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
