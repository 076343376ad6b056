import { cleanup, configure } from "@testing-library/react";
import { afterEach, vi } from "vitest";
import { resetAgentChanges } from "../src/agentChanges/useAgentChanges";
import { resetCapabilities } from "../src/api/capabilities";
import { createFakeBridge, setFallbackBridge } from "../src/ipc/bridge";
import { forgetKeptRuns } from "../src/errors/errorText";
import { forgetSessionsAskedAtStart } from "../src/sessions/startList";
import { loadFailureWords } from "../src/errors/failureMatch";
import { LANGUAGES, loadLanguage } from "../src/i18n";

// A wait for what the page shows ends as soon as it shows; its ceiling is for
// a hang only, since a busy machine takes many times a quiet one's time to
// load a view's code on first use.
configure({ asyncUtilTimeout: 30000 });

// The page reads its language's texts before it draws; tests render at once.
// The failures' words, which the page fetches with the first failure, are
// here too: the tests of a view's failure read them (test/failureWords.test.ts
// starts without them).
await Promise.all([...LANGUAGES.map(loadLanguage), loadFailureWords()]);

afterEach(() => {
  cleanup();
  resetCapabilities();
  resetAgentChanges();
  forgetKeptRuns();
  forgetSessionsAskedAtStart();
  vi.useRealTimers();
  if (typeof window === "undefined") return;
  delete window.__BRINVEL__;
  setFallbackBridge(createFakeBridge());
  localStorage.clear();
  document.documentElement.removeAttribute("data-theme");
  window.location.hash = "";
});
