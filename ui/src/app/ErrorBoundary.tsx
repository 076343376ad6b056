import { Component, type ErrorInfo, type ReactNode } from "react";
import { windowLabel } from "../ipc/bridge";
import { showOwnWindow } from "../api/window";
import { DEFAULT_LANGUAGE, isLanguage, translate, type Language } from "../i18n";

// The language the page was showing (the provider marks it on the document).
function shownLanguage(): Language {
  const lang = document.documentElement.lang;
  return isLanguage(lang) ? lang : DEFAULT_LANGUAGE;
}

interface State {
  error: Error | null;
}

/**
 * Catches rendering failures and shows a plain message. The main window starts
 * hidden, so it is shown here too: a failure must never leave the user with
 * no window at all.
 */
export class ErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { error: null };

  static getDerivedStateFromError(error: unknown): State {
    return { error: error instanceof Error ? error : new Error(String(error)) };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error("[ui] render failure", error, info.componentStack);
    if (windowLabel() === "main") void showOwnWindow();
  }

  render() {
    const { error } = this.state;
    if (!error) return this.props.children;
    return (
      <div role="alert" className="error-boundary" data-testid="error-boundary">
        <p>{translate(shownLanguage(), "error.boundaryTitle")}</p>
        <pre>{error.message}</pre>
      </div>
    );
  }
}
