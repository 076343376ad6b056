import { describe, expect, it, vi } from "vitest";
import { startMainWindowDuties } from "../src/app/startup";
import { createFakeBridge, setFallbackBridge } from "../src/ipc/bridge";

// `shows` is what the shell answers when asked whether the window is shown
// (a list: one answer a question, the last one repeated).
function setup(label: string, failing = false, shows: boolean | boolean[] = false) {
  const answers = Array.isArray(shows) ? [...shows] : [shows];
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
      return answers.length > 1 ? answers.shift()! : answers[0];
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
    // Only the first request: the window is found shown after it, and the
    // later tries neither ask again nor take the focus back.
    expect(count("plugin:window|show")).toBe(1);
    expect(count("plugin:window|set_focus")).toBe(1);
    expect(count("plugin:window|is_visible")).toBe(1);
    stop();
  });

  it("leaves hidden a window the user hid once it was found shown", async () => {
    // Found shown after the first request (true) or at the 500 ms try, then
    // hidden through the tray: the later tries do not bring it back.
    for (const answers of [[true, false], [false, true, false]]) {
      const { count } = setup("main", false, answers);
      const stop = startMainWindowDuties("main");
      await vi.advanceTimersByTimeAsync(10_000);
      expect(count("plugin:window|is_visible")).toBe(answers.length - 1);
      expect(count("plugin:window|show")).toBe(1);
      stop();
      vi.useRealTimers();
    }
  });

  it("tries again at 5 s while the window has not been found shown", async () => {
    const { count } = setup("main", false, [false, false, true]);
    const stop = startMainWindowDuties("main");
    await vi.advanceTimersByTimeAsync(10_000);
    expect(count("plugin:window|is_visible")).toBe(3);
    expect(count("plugin:window|show")).toBe(2);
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
