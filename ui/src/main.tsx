import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./app/App";
import { ErrorBoundary } from "./app/ErrorBoundary";
import { startMainWindowDuties } from "./app/startup";
import { I18nProvider } from "./i18n";
import { windowLabel } from "./ipc/bridge";
import "./styles/themes.css";
import "./styles/app.css";

startMainWindowDuties(windowLabel());

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <ErrorBoundary>
      <I18nProvider>
        <App />
      </I18nProvider>
    </ErrorBoundary>
  </StrictMode>,
);
