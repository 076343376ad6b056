import { describe, expect, it, vi } from "vitest";
import { startMainWindowDuties } from "../src/app/startup";
import { createFakeBridge, setFallbackBridge } from "../src/ipc/bridge";

// `shows` is what the shell answers when asked whether the window is shown.
function setup(label: string, failing = false, shows = false) {
  vi.useFakeTimers();
  const answer = () => {
    if (failing) throw "window not ready";
    return null;
  };
  const fake = createFakeBridge(label, {
    "plugin:window|show": answer,
    "plugin:window|set_focus": answer,
    "plugin:window|is_visible": () => {
      if (failing) throw "window not ready";
      return shows;
    },
    frontend_heartbeat: answer,
  });
  setFallbackBridge(fake);
  const count = (cmd: string) => fake.calls.filter((c) => c.cmd === cmd).length;
  return { fake, count };
}

describe("main window start-up duties", () => {
  it("shows and focuses a hidden window at once, after 500 ms and after 5 s", async () => {
    const { fake, count } = setup("main");
    const stop = startMainWindowDuties("main");
    await vi.advanceTimersByTimeAsync(0);
    expect(count("plugin:window|show")).toBe(1);
    expect(count("plugin:window|set_focus")).toBe(1);
    expect(fake.calls.find((c) => c.cmd === "plugin:window|show")!.args).toEqual({ label: "main" });

    await vi.advanceTimersByTimeAsync(499);
    expect(count("plugin:window|show")).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(count("plugin:window|show")).toBe(2);
    await vi.advanceTimersByTimeAsync(4499);
    expect(count("plugin:window|show")).toBe(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(count("plugin:window|show")).toBe(3);
    expect(count("plugin:window|set_focus")).toBe(3);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(count("plugin:window|show")).toBe(3);
    stop();
  });

  it("does not show or focus again a window that is already shown", async () => {
    const { count } = setup("main", false, true);
    const stop = startMainWindowDuties("main");
    await vi.advanceTimersByTimeAsync(10_000);
    // Only the first request: the later tries find the window shown and leave the focus where the user put it.
    expect(count("plugin:window|show")).toBe(1);
    expect(count("plugin:window|set_focus")).toBe(1);
    expect(count("plugin:window|is_visible")).toBe(2);
    stop();
  });

  it("beats the heartbeat at once and every 5 s until stopped", async () => {
    const { count } = setup("main");
    const stop = startMainWindowDuties("main");
    await vi.advanceTimersByTimeAsync(0);
    expect(count("frontend_heartbeat")).toBe(1);
    await vi.advanceTimersByTimeAsync(15_000);
    expect(count("frontend_heartbeat")).toBe(4);
    stop();
    await vi.advanceTimersByTimeAsync(15_000);
    expect(count("frontend_heartbeat")).toBe(4);
  });

  it("keeps going when every call fails", async () => {
    const { count } = setup("main", true);
    const stop = startMainWindowDuties("main");
    await vi.advanceTimersByTimeAsync(10_000);
    // A failed show still goes on to the focus request and to the next tries.
    expect(count("plugin:window|show")).toBe(3);
    expect(count("plugin:window|set_focus")).toBe(3);
    expect(count("frontend_heartbeat")).toBe(3);
    stop();
  });

  it("does nothing in other windows", async () => {
    const { fake } = setup("voice-overlay");
    startMainWindowDuties("voice-overlay");
    await vi.advanceTimersByTimeAsync(20_000);
    expect(fake.calls).toEqual([]);
  });
});
