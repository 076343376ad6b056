import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Capabilities } from "../src/api/capabilities";
import type { PetPack } from "../src/pet/api";
import type { DlSnapshot } from "../src/updates/api";
import { I18nProvider } from "../src/i18n";
import { createFakeBridge, setFallbackBridge, type FakeBridge } from "../src/ipc/bridge";
import { PetSettingsView } from "../src/pet/PetSettingsView";
import { PetUltimate, PetWindow } from "../src/pet/PetWindow";
import { CHECK_EVERY_MS, CHECK_TIMEOUT_MS, FIRST_CHECK_MS, resetFoundUpdate, useUpdateChecks } from "../src/updates/autoCheck";
import { UpdatesView } from "../src/updates/UpdatesView";
import { callQueue } from "./helpers/deferred";

const flush = () => act(async () => {});
const renderEn = (node: ReactNode) => render(<I18nProvider initialLanguage="en">{node}</I18nProvider>);

const snap = (over: Partial<DlSnapshot>): DlSnapshot => ({
  status: "idle",
  version: "9.0.0",
  downloaded: 0,
  total: null,
  speed: 0,
  sourceIndex: 0,
  sourceLabel: "",
  url: "",
  error: null,
  ...over,
});

describe("updates page", () => {
  it("checks, marks a refusing source, follows progress events and pauses, resumes and installs", async () => {
    const fake = createFakeBridge("main", {
      updater_dl_state: () => snap({}),
      updater_check: () => ({ rid: 7, version: "9.0.0", currentVersion: "6.0.3", notes: null, date: null }),
      updater_dl_sources: () => [
        { index: 0, label: "GitHub", url: "https://a/p" },
        { index: 1, label: "mirror.example", url: "https://b/p" },
      ],
      updater_dl_probe_sources: () => [
        { index: 0, available: true, reason: null },
        { index: 1, available: false, reason: "该源拒绝匿名下载（HTTP 403）" },
      ],
      updater_dl_start: () => snap({ status: "downloading", sourceLabel: "GitHub" }),
      updater_dl_pause: () => snap({ status: "paused", downloaded: 100, total: 400 }),
      updater_dl_resume: () => snap({ status: "downloading", downloaded: 100, total: 400 }),
      updater_dl_install: () => null,
    });
    setFallbackBridge(fake);
    renderEn(<UpdatesView />);
    await flush();
    // The running version and when the feeds were last asked show before any check.
    expect(screen.getByTestId("updates-current").textContent).toBe("6.0.3");
    expect(screen.getByTestId("updates-last-check").textContent).toBe("Not checked since the program started");
    fireEvent.click(screen.getByTestId("updates-check"));
    await flush();
    expect(screen.getByTestId("updates-found").textContent).toBe("Version 9.0.0 is available (you have 6.0.3).");
    expect(screen.getByTestId("updates-last-check").textContent).toBe("now");
    const mirror = screen.getByText("Download from mirror.example") as HTMLButtonElement;
    expect(mirror.disabled).toBe(true);
    expect(mirror.title).toBe("该源拒绝匿名下载（HTTP 403）");

    fireEvent.click(screen.getByText("Download from GitHub"));
    await flush();
    expect(fake.calls.find((c) => c.cmd === "updater_dl_start")?.args).toEqual({ rid: 7, sourceIndex: 0, restart: false });
    act(() => fake.emit("updater://download-progress", snap({ status: "downloading", downloaded: 200, total: 400, speed: 50 })));
    expect((screen.getByTestId("updates-progress").querySelector("progress") as HTMLProgressElement).value).toBe(200);

    fireEvent.click(screen.getByText("Pause"));
    await flush();
    fireEvent.click(screen.getByText("Resume"));
    await flush();
    expect(fake.calls.find((c) => c.cmd === "updater_dl_resume")?.args).toEqual({ rid: 7 });
    act(() => fake.emit("updater://download-progress", snap({ status: "done", downloaded: 400, total: 400 })));
    fireEvent.click(screen.getByTestId("updates-install"));
    await flush();
    expect(fake.calls.find((c) => c.cmd === "updater_dl_install")?.args).toEqual({ rid: 7 });
    expect(screen.getByText("Restart into the new version")).toBeTruthy();
  });

  it("keeps a check under way, and its failure, for the view's return when the person leaves while it runs", async () => {
    resetFoundUpdate();
    let fail: () => void = () => {};
    const answered = new Promise<void>((resolve) => (fail = resolve));
    const fake = createFakeBridge("main", {
      updater_dl_state: () => snap({}),
      updater_check: async () => {
        await answered;
        throw "检查更新失败（https://a/u.json：无法解析主机名: a；https://b/u.json：无法解析主机名: b）";
      },
    });
    setFallbackBridge(fake);
    renderEn(<UpdatesView />);
    await flush();
    fireEvent.click(screen.getByTestId("updates-check"));
    await flush();
    cleanup();
    renderEn(<UpdatesView />);
    await flush();
    // Still checking: no second check can start.
    expect((screen.getByTestId("updates-check") as HTMLButtonElement).disabled).toBe(true);
    cleanup();
    fail();
    await flush();
    renderEn(<UpdatesView />);
    await flush();
    const said = screen.getAllByRole("alert").map((e) => e.textContent);
    expect(said).toEqual([
      "Checking for updates failed (https://a/u.json: The host name could not be resolved: a; https://b/u.json: The host name could not be resolved: b)",
    ]);
    expect(fake.calls.filter((c) => c.cmd === "updater_check")).toHaveLength(1);
  });

  it("shows a refused install's text and offers no restart", async () => {
    const fake = createFakeBridge("main", {
      updater_dl_state: () => snap({ status: "done", downloaded: 4, total: 4 }),
      updater_check: () => ({ rid: 1, version: "9.0.0", currentVersion: "6.0.3", notes: null, date: null }),
      updater_dl_sources: () => [{ index: 0, label: "GitHub", url: "https://a/p" }],
      updater_dl_probe_sources: () => [],
      updater_dl_install: () => {
        throw new Error("更新包签名校验不通过（文件可能损坏或被篡改）：bad");
      },
    });
    setFallbackBridge(fake);
    renderEn(<UpdatesView />);
    await flush();
    fireEvent.click(screen.getByTestId("updates-check"));
    await flush();
    fireEvent.click(screen.getByTestId("updates-install"));
    await flush();
    expect(screen.getByRole("alert").textContent).toContain("The update's signature does not match (the file may be damaged or tampered with): bad");
    expect(screen.queryByText("Restart into the new version")).toBeNull();
  });
});

describe("pet settings page", () => {
  it("writes the whole record back with the changed field and imports a pack as the worn one", async () => {
    const config = { enabled: true, activePackId: "spirit", scale: 1, persona: "", equipped: {} };
    const fake = createFakeBridge("main", {
      pet_get_config: () => config,
      pet_set_config: () => null,
      pet_pack_list: () => [],
      pet_memory_list: () => [],
      pet_pack_import: () => ({ manifest: { id: "custom-1", name: "Cat", kind: "image", desc: "" }, assets: {} }),
    });
    setFallbackBridge(fake);
    renderEn(<PetSettingsView />);
    await flush();
    fireEvent.change(screen.getByTestId("pet-import-path"), { target: { value: "/tmp/cat.zip" } });
    fireEvent.click(screen.getByTestId("pet-import"));
    await flush();
    expect(fake.calls.find((c) => c.cmd === "pet_pack_import")?.args).toEqual({ srcPath: "/tmp/cat.zip" });
    fireEvent.click(screen.getByTestId("pet-save"));
    await flush();
    expect(fake.calls.find((c) => c.cmd === "pet_set_config")?.args).toEqual({
      config: { ...config, activePackId: "custom-1" },
    });
  });
});

describe("pet settings form", () => {
  it("shows each setting under its group with a label in words, keeps the pet's own state out of the form and saves it untouched", async () => {
    const config = {
      enabled: true, scale: 1, longTaskMinutes: 10, persona: "calm", posX: 120, intimacy: 7, equipped: {},
      activePackId: "spirit", futureSwitch: false,
    };
    const fake = createFakeBridge("main", {
      pet_get_config: () => config,
      pet_set_config: () => null,
      pet_pack_list: () => [],
      pet_memory_list: () => [],
    });
    setFallbackBridge(fake);
    renderEn(<PetSettingsView />);
    await flush();
    const form = screen.getByTestId("pet-config");
    const headings = [...form.querySelectorAll("h2")].map((h) => h.textContent);
    expect(headings).toEqual(["Look and behaviour", "Alerts", "Pomodoro timer", "Chat", "Changing characters", "Other"]);
    // No camelCase key is shown as a label, but for a setting this view does not know yet.
    const labels = [...form.querySelectorAll("label")].map((l) => l.textContent);
    expect(labels).toEqual(["Show the pet", "Size (factor)", "A long task lasts (minutes)", "Persona", "futureSwitch"]);
    expect(screen.queryByLabelText("posX")).toBeNull();
    fireEvent.change(screen.getByLabelText("A long task lasts (minutes)"), { target: { value: "15" } });
    fireEvent.click(screen.getByLabelText("Show the pet"));
    fireEvent.click(screen.getByTestId("pet-save"));
    await flush();
    expect(fake.calls.find((c) => c.cmd === "pet_set_config")?.args).toEqual({
      config: { ...config, enabled: false, longTaskMinutes: 15 },
    });
    expect(screen.getByText("Saved.")).toBeTruthy();
  });
});

describe("pet pack import", () => {
  it("shows how far a running import got, takes no second one meanwhile, and says why a pack was refused", async () => {
    const imports = callQueue();
    const fake = createFakeBridge("main", {
      pet_get_config: () => ({ activePackId: "spirit" }),
      pet_pack_list: () => [],
      pet_memory_list: () => [],
      pet_pack_import: imports.handler,
    });
    setFallbackBridge(fake);
    renderEn(<PetSettingsView />);
    await flush();
    fireEvent.change(screen.getByTestId("pet-import-path"), { target: { value: "/tmp/big.zip" } });
    fireEvent.click(screen.getByTestId("pet-import"));
    await flush();
    const progress = () => screen.queryByTestId("pet-import-progress")?.textContent ?? null;
    expect(progress()).toBe("Importing…");
    expect((screen.getByTestId("pet-import") as HTMLButtonElement).disabled).toBe(true);
    const event = (over: object) => ({ srcPath: "/tmp/big.zip", phase: "unpack", done: 0, total: 0, bytes: 0, ...over });
    act(() => fake.emit("pet-pack-import-progress", event({ done: 512, bytes: 3 * 1024 * 1024 })));
    expect(progress()).toBe("Unpacking: 512 entries read, 3 MB kept");
    act(() => fake.emit("pet-pack-import-progress", event({ phase: "check", done: 1, total: 4 })));
    expect(progress()).toBe("Checking the images: 1 of 4");
    fireEvent.click(screen.getByTestId("pet-import"));
    await flush();
    expect(imports.calls).toBe(1);
    await act(async () => imports.reject("素材 base.png 无法使用: 文件是空的"));
    await flush();
    expect(progress()).toBe(null);
    expect(screen.getByRole("alert").textContent).toContain("The asset base.png cannot be used: The file is empty");
    expect((screen.getByTestId("pet-import") as HTMLButtonElement).disabled).toBe(false);
    act(() => fake.emit("pet-pack-import-progress", event({ done: 9 })));
    expect(progress()).toBe(null);
  });
});

describe("pet pack export", () => {
  it.each([
    ["a chosen file", "/home/me/Cat.aipet", true],
    ["a cancelled dialog", null, false],
  ])("%s", async (_case, picked, writes) => {
    const fake = createFakeBridge("main", {
      pet_get_config: () => ({ activePackId: "custom-1" }),
      pet_pack_list: () => [{ manifest: { id: "custom-1", name: "Cat", kind: "image", desc: "" }, assets: {} }],
      pet_memory_list: () => [],
      "plugin:dialog|save": () => picked,
      pet_pack_export: () => null,
    });
    setFallbackBridge(fake);
    renderEn(<PetSettingsView />);
    await flush();
    fireEvent.click(screen.getByTestId("pet-export-custom-1"));
    await flush();
    expect(fake.calls.find((c) => c.cmd === "plugin:dialog|save")?.args).toEqual({
      defaultPath: "Cat.aipet",
      filters: [{ name: "Pet character pack", extensions: ["aipet"] }],
    });
    expect(fake.calls.filter((c) => c.cmd === "pet_pack_export").map((c) => c.args)).toEqual(
      writes ? [{ id: "custom-1", destPath: picked }] : [],
    );
    expect(screen.queryByTestId("pet-exported")?.textContent ?? null).toBe(writes ? `Saved the character to ${picked}.` : null);
    cleanup();
  });
});

describe("pet window", () => {
  const PNG = "data:image/png;base64,iVBORw0KGgo=";
  const pack = (over: Partial<PetPack["manifest"]>, assets: Record<string, string>): PetPack => ({
    manifest: { id: "custom-1", name: "Cat", kind: "image", desc: "", size: { w: 100, h: 120 }, ...over },
    assets,
  });
  const show = async (config: Record<string, unknown>, packs: PetPack[]) => {
    setFallbackBridge(createFakeBridge("desktop-pet", { pet_get_config: () => config, pet_pack_list: () => packs }));
    render(<PetWindow />);
    await flush();
  };

  it.each([
    ["the idle state image before the base", pack({ base: "base.png", states: { idle: { image: "idle.png" } } }, { "base.png": "x", "idle.png": PNG }), PNG],
    ["the base image", pack({ base: "base.png" }, { "base.png": PNG }), PNG],
  ])("draws %s of the worn pack, scaled", async (_, p, src) => {
    await show({ enabled: true, activePackId: "custom-1", scale: 2, opacity: 1 }, [p]);
    const img = screen.getByTestId("pet-image") as HTMLImageElement;
    expect(img.getAttribute("src")).toBe(src);
    expect(img.width).toBe(200);
  });

  it("cuts the idle frame out of a sprite sheet and falls back to the built-in character", async () => {
    const sprite = pack(
      { kind: "sprite", sprite: { sheet: "s.png", frameW: 10, frameH: 20, fps: 8, states: { idle: { row: 2, col: 1, frames: 4 } } } },
      { "s.png": PNG },
    );
    await show({ enabled: true, activePackId: "custom-1", scale: 1 }, [sprite]);
    expect((screen.getByTestId("pet-sprite") as HTMLElement).style.backgroundPosition).toBe("-10px -40px");
    cleanup();
    await show({ enabled: true, activePackId: "spirit", scale: 1 }, [sprite]);
    expect(screen.getByTestId("pet-builtin")).toBeTruthy();
  });

  it("the full-screen effect draws the worn character twice its size, and the settings page opens it", async () => {
    setFallbackBridge(
      createFakeBridge("pet-ultimate", {
        pet_get_config: () => ({ enabled: true, activePackId: "custom-1", scale: 1 }),
        pet_pack_list: () => [pack({ base: "base.png" }, { "base.png": PNG })],
      }),
    );
    render(<PetUltimate />);
    await flush();
    expect(screen.getByTestId("pet-ultimate")).toBeTruthy();
    expect((screen.getByTestId("pet-image") as HTMLImageElement).width).toBe(200);
    cleanup();

    const fake = createFakeBridge("main", {
      pet_get_config: () => ({ activePackId: "custom-1" }),
      pet_pack_list: () => [],
      pet_memory_list: () => [],
      pet_ultimate_show: () => true,
    });
    setFallbackBridge(fake);
    renderEn(<PetSettingsView />);
    await flush();
    fireEvent.click(screen.getByText("Play the full-screen effect"));
    await flush();
    expect(fake.calls.filter((c) => c.cmd === "pet_ultimate_show")).toHaveLength(1);
  });
});

const IDLE = snap({});
const FOUND = { rid: 3, version: "9.0.0", currentVersion: "6.0.3", notes: null, date: null };

function Schedule({ caps, onOpen = () => undefined }: { caps: Capabilities | undefined; onOpen?: () => void }) {
  useUpdateChecks(caps, onOpen);
  return null;
}

const advance = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
const named = (fake: FakeBridge, cmd: string) => fake.calls.filter((c) => c.cmd === cmd);

describe("the interface's own update checks", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    resetFoundUpdate();
  });
  afterEach(() => vi.useRealTimers());

  it("look 5 s after the start, download a found update from its first source at once, then stop looking", async () => {
    const fake = createFakeBridge("main", {
      updater_check: () => FOUND,
      updater_dl_state: () => IDLE,
      updater_dl_start: () => ({ ...IDLE, status: "downloading" }),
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
      updater_dl_state: () => IDLE,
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
      updater_dl_state: () => ({ ...IDLE, status: "paused" }),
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
    const fake = createFakeBridge("main", { updater_check: () => null, updater_dl_state: () => IDLE });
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
      updater_dl_state: () => IDLE,
      updater_dl_start: () => ({ ...IDLE, status: "downloading" }),
      updater_dl_sources: () => [{ index: 0, label: "GitHub", url: "https://a/p" }],
      updater_dl_probe_sources: () => [{ index: 0, available: true, reason: null }],
    });
    setFallbackBridge(fake);
    renderEn(
      <>
        <Schedule caps={null} />
        <UpdatesView />
      </>,
    );
    await advance(FIRST_CHECK_MS + 100);
    expect(screen.getByTestId("updates-found").textContent).toBe("Version 9.0.0 is available (you have 6.0.3).");
    expect(screen.getByText("Download from GitHub")).toBeTruthy();
  });
});
