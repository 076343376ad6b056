import { cleanup } from "@testing-library/react";
import { afterEach, vi } from "vitest";
import { resetAgentChanges } from "../src/agentChanges/useAgentChanges";
import { resetCapabilities } from "../src/api/capabilities";
import { createFakeBridge, setFallbackBridge } from "../src/ipc/bridge";
import { LANGUAGES, loadLanguage } from "../src/i18n";

// The page reads its language's texts before it draws; tests render at once.
await Promise.all(LANGUAGES.map(loadLanguage));

afterEach(() => {
  cleanup();
  resetCapabilities();
  resetAgentChanges();
  vi.useRealTimers();
  if (typeof window === "undefined") return;
  delete window.__BRINVEL__;
  setFallbackBridge(createFakeBridge());
  localStorage.clear();
  document.documentElement.removeAttribute("data-theme");
  window.location.hash = "";
});
