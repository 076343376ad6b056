import type { ReactNode } from "react";
import { useErrorText } from "../errors/errorText";
import { useI18n, type MessageKey } from "../i18n";
import { closeWindow, minimizeWindow, startWindowDrag, toggleMaximizeWindow } from "../api/window";

const BUTTONS: ReadonlyArray<{ id: string; action: () => Promise<unknown>; label: MessageKey; icon: ReactNode }> = [
  { id: "minimize", action: minimizeWindow, label: "titlebar.minimize", icon: <path d="M1 5.5h8" /> },
  {
    id: "maximize",
    action: toggleMaximizeWindow,
    label: "titlebar.maximize",
    icon: <rect x="1.5" y="1.5" width="7" height="7" />,
  },
  { id: "close", action: closeWindow, label: "titlebar.close", icon: <path d="M1.5 1.5l7 7M8.5 1.5l-7 7" /> },
];

interface TitleBarProps {
  /** Called with the text to show when a window command failed. */
  onError(text: string): void;
}

/** The main window has no system frame; this bar moves, maximises, minimises and closes it. */
export function TitleBar({ onError }: TitleBarProps) {
  const { t } = useI18n();
  const errorText = useErrorText();
  const run = (action: () => Promise<unknown>) => action().catch((e) => onError(errorText(e)));

  const onDragAreaMouseDown = (e: React.MouseEvent) => {
    if (e.button !== 0) return;
    // The second press of a double-click toggles the size. Waiting for a
    // dblclick event cannot be relied on: the first press hands the pointer to the
    // window manager's move, which may swallow the rest of the click sequence.
    if (e.detail === 2) void run(toggleMaximizeWindow);
    else if (e.detail <= 1) void run(startWindowDrag);
  };

  return (
    <header className="titlebar" id="titlebar" data-testid="titlebar">
      <div className="titlebar-drag" id="titlebar-drag" data-testid="titlebar-drag" onMouseDown={onDragAreaMouseDown}>
        <span className="titlebar-title">{t("app.name")}</span>
      </div>
      <div className="titlebar-buttons">
        {BUTTONS.map(({ id, action, label, icon }) => (
          <button
            key={id}
            type="button"
            id={`titlebar-${id}`}
            data-testid={`titlebar-${id}`}
            className={`titlebar-${id}`}
            aria-label={t(label)}
            title={t(label)}
            onClick={() => void run(action)}
          >
            <svg viewBox="0 0 10 10" aria-hidden="true">
              {icon}
            </svg>
          </button>
        ))}
      </div>
    </header>
  );
}
