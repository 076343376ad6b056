import { act, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Capabilities } from "../src/api/capabilities";
import type { DlSnapshot } from "../src/api/updates";
import { I18nProvider } from "../src/i18n";
import { createFakeBridge, setFallbackBridge, type FakeBridge } from "../src/ipc/bridge";
import { CHECK_EVERY_MS, CHECK_TIMEOUT_MS, FIRST_CHECK_MS, resetFoundUpdate, useUpdateChecks } from "../src/updates/autoCheck";
import { UpdatesView } from "../src/updates/UpdatesView";

const idle: DlSnapshot = {
  status: "idle",
  version: "",
  downloaded: 0,
  total: null,
  speed: 0,
  sourceIndex: 0,
  sourceLabel: "",
  url: "",
  error: null,
};
const FOUND = { rid: 3, version: "9.0.0", currentVersion: "6.0.3", notes: null, date: null };

function Schedule({ caps, onOpen = () => undefined }: { caps: Capabilities | undefined; onOpen?: () => void }) {
  useUpdateChecks(caps, onOpen);
  return null;
}

const advance = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
const named = (fake: FakeBridge, cmd: string) => fake.calls.filter((c) => c.cmd === cmd);

beforeEach(() => {
  vi.useFakeTimers();
  resetFoundUpdate();
});
afterEach(() => vi.useRealTimers());

describe("the interface's own update checks", () => {
  it("look 5 s after the start, download a found update from its first source at once, then stop looking", async () => {
    const fake = createFakeBridge("main", {
      updater_check: () => FOUND,
      updater_dl_state: () => idle,
      updater_dl_start: () => ({ ...idle, status: "downloading" }),
    });
    setFallbackBridge(fake);
    render(<Schedule caps={null} />);
    await advance(FIRST_CHECK_MS - 100);
    expect(named(fake, "updater_check")).toHaveLength(0);
    await advance(200);
    expect(named(fake, "updater_check")).toHaveLength(1);
    expect(named(fake, "updater_dl_start").map((c) => c.args)).toEqual([{ rid: 3, sourceIndex: 0, restart: false }]);
    await advance(2 * CHECK_EVERY_MS);
    expect(named(fake, "updater_check")).toHaveLength(1);
  });

  it("look again every 30 minutes while up to date, and a check that never answers does not stop them", async () => {
    let hang = true;
    const fake = createFakeBridge("main", {
      updater_check: () => (hang ? new Promise(() => undefined) : null),
      updater_dl_state: () => idle,
    });
    setFallbackBridge(fake);
    render(<Schedule caps={null} />);
    await advance(FIRST_CHECK_MS + CHECK_TIMEOUT_MS + 100);
    expect(named(fake, "updater_check")).toHaveLength(1);
    hang = false;
    await advance(CHECK_EVERY_MS);
    expect(named(fake, "updater_check")).toHaveLength(2);
    await advance(CHECK_EVERY_MS);
    expect(named(fake, "updater_check")).toHaveLength(3);
    expect(named(fake, "updater_dl_start")).toHaveLength(0);
  });

  it("leave a paused download alone", async () => {
    const fake = createFakeBridge("main", {
      updater_check: () => FOUND,
      updater_dl_state: () => ({ ...idle, status: "paused" }),
    });
    setFallbackBridge(fake);
    render(<Schedule caps={null} />);
    await advance(FIRST_CHECK_MS + 100);
    expect(named(fake, "updater_dl_start")).toHaveLength(0);
  });

  it("do not run against a back end without the updater", async () => {
    const fake = createFakeBridge("main", { updater_check: () => FOUND });
    setFallbackBridge(fake);
    render(<Schedule caps={new Map()} />);
    await advance(CHECK_EVERY_MS + FIRST_CHECK_MS);
    expect(named(fake, "updater_check")).toHaveLength(0);
  });

  it("check when the tray asks, opening the Updates view", async () => {
    const fake = createFakeBridge("main", { updater_check: () => null, updater_dl_state: () => idle });
    setFallbackBridge(fake);
    const onOpen = vi.fn();
    render(<Schedule caps={null} onOpen={onOpen} />);
    await act(async () => fake.emit("tray:check-update", null));
    await advance(0);
    expect(onOpen).toHaveBeenCalledTimes(1);
    expect(named(fake, "updater_check")).toHaveLength(1);
  });

  it("show what they found in the Updates view without a click", async () => {
    const fake = createFakeBridge("main", {
      updater_check: () => FOUND,
      updater_dl_state: () => idle,
      updater_dl_start: () => ({ ...idle, status: "downloading" }),
      updater_dl_sources: () => [{ index: 0, label: "GitHub", url: "https://a/p" }],
      updater_dl_probe_sources: () => [{ index: 0, available: true, reason: null }],
    });
    setFallbackBridge(fake);
    render(
      <I18nProvider initialLanguage="en">
        <Schedule caps={null} />
        <UpdatesView />
      </I18nProvider>,
    );
    await advance(FIRST_CHECK_MS + 100);
    expect(screen.getByTestId("updates-found").textContent).toBe("Version 9.0.0 is available (you have 6.0.3).");
    expect(screen.getByText("Download from GitHub")).toBeTruthy();
  });
});
