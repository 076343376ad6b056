import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./app/App";
import { ErrorBoundary } from "./app/ErrorBoundary";
import { capabilities } from "./api/capabilities";
import { systemLocale } from "./api/system";
import { askStartViewAnswers, startMainWindowDuties } from "./app/startup";
import { I18nProvider, startLanguage } from "./i18n";
import { windowLabel } from "./ipc/bridge";
import "./styles/themes.css";
import "./styles/app.css";

startMainWindowDuties(windowLabel());
// Asked beside the language's texts: when it has come by the first picture,
// the views and what they start wait on it no longer.
void capabilities();
// The start view's own answers, asked at the same time: the first picture is
// the whole view, not a frame that the answers then change twice.
const startViewAnswers = askStartViewAnswers(windowLabel());

// The first picture is already in the user's language: the locale is asked
// before anything is drawn (a stored choice needs no question).
void Promise.all([startLanguage(systemLocale), startViewAnswers]).then(([language]) =>
  createRoot(document.getElementById("root")!).render(
    <StrictMode>
      <ErrorBoundary>
        <I18nProvider initialLanguage={language}>
          <App />
        </I18nProvider>
      </ErrorBoundary>
    </StrictMode>,
  ),
);
