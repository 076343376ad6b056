import type { ReactNode } from "react";
import { useI18n, type MessageKey } from "../i18n";
import { invoke, type InvokeError } from "../ipc/invoke";

const BUTTONS: ReadonlyArray<{ id: string; cmd: string; label: MessageKey; icon: ReactNode }> = [
  { id: "minimize", cmd: "window_native_minimize", label: "titlebar.minimize", icon: <path d="M1 5.5h8" /> },
  {
    id: "maximize",
    cmd: "window_native_toggle_maximize",
    label: "titlebar.maximize",
    icon: <rect x="1.5" y="1.5" width="7" height="7" />,
  },
  { id: "close", cmd: "window_native_close", label: "titlebar.close", icon: <path d="M1.5 1.5l7 7M8.5 1.5l-7 7" /> },
];

interface TitleBarProps {
  onError(error: InvokeError): void;
}

/** The main window has no system frame; this bar moves, maximises, minimises and closes it. */
export function TitleBar({ onError }: TitleBarProps) {
  const { t } = useI18n();
  const run = (cmd: string) => invoke(cmd).catch(onError);

  const onDragAreaMouseDown = (e: React.MouseEvent) => {
    if (e.button !== 0) return;
    // The second press of a double-click toggles the size. Waiting for a
    // dblclick event cannot be relied on: the first press hands the pointer to the
    // window manager's move, which may swallow the rest of the click sequence.
    if (e.detail === 2) void run("window_native_toggle_maximize");
    else if (e.detail <= 1) void run("window_native_start_drag");
  };

  return (
    <header className="titlebar" id="titlebar" data-testid="titlebar">
      <div className="titlebar-drag" id="titlebar-drag" data-testid="titlebar-drag" onMouseDown={onDragAreaMouseDown}>
        <span className="titlebar-title">{t("app.name")}</span>
      </div>
      <div className="titlebar-buttons">
        {BUTTONS.map(({ id, cmd, label, icon }) => (
          <button
            key={id}
            type="button"
            id={`titlebar-${id}`}
            data-testid={`titlebar-${id}`}
            className={`titlebar-${id}`}
            aria-label={t(label)}
            title={t(label)}
            onClick={() => void run(cmd)}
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
