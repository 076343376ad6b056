import { StrictMode, useLayoutEffect, type ReactNode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./app/App";
import { ErrorBoundary } from "./app/ErrorBoundary";
import { capabilities } from "./api/capabilities";
import { systemLocale } from "./api/system";
import { askStartViewAnswers, firstPictureGate, startMainWindowDuties } from "./app/startup";
import { I18nProvider, startLanguage } from "./i18n";
import { windowLabel } from "./ipc/bridge";
import { holdCallsUntil } from "./ipc/invoke";
import "./styles/themes.css";
import "./styles/app.css";

startMainWindowDuties(windowLabel());
// Asked beside the language's texts: when it has come by the first picture,
// the views and what they start wait on it no longer.
void capabilities();
// The start view's own answers, asked at the same time: the first picture is
// the whole view, not a frame that the answers then change twice.
const startViewAnswers = askStartViewAnswers(windowLabel());

/** Tells once that the tree is in the document (its layout effects run last of all). */
function InDocument({ onCommit, children }: { onCommit: () => void; children: ReactNode }) {
  useLayoutEffect(onCommit, [onCommit]);
  return <>{children}</>;
}

// The first picture is already in the user's language: the locale is asked
// before anything is drawn (a stored choice needs no question).
void Promise.all([startLanguage(systemLocale), startViewAnswers]).then(([language]) => {
  // What the views ask as they mount (their lists again, the tray's menu, the
  // stored settings) goes once the start view is on screen: the program's
  // main thread puts the page's picture on screen and answers the calls, and
  // ten answers ahead of it held the picture back by up to a few hundred ms.
  const picture = firstPictureGate();
  holdCallsUntil(picture.shown);
  createRoot(document.getElementById("root")!).render(
    <InDocument onCommit={picture.drawn}>
      <StrictMode>
        <ErrorBoundary>
          <I18nProvider initialLanguage={language}>
            <App />
          </I18nProvider>
        </ErrorBoundary>
      </StrictMode>
    </InDocument>,
  );
});
