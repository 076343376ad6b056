import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { I18nProvider } from "../src/i18n";
import { createFakeBridge, setFallbackBridge } from "../src/ipc/bridge";
import { VoiceSettingsView } from "../src/voice/VoiceSettingsView";
import { useVoiceDictation } from "../src/voice/useVoiceDictation";

const flush = () => act(async () => {});
const MASK = "\u2022\u2022\u2022\u2022\u2022\u2022";

afterEach(cleanup);

describe("voice page", () => {
  it("shows the stored keys masked, saves the mask back untouched, and shows shortcut warnings", async () => {
    const fake = createFakeBridge("main", {
      asr_get_config: () => ({ enabled: true, provider: "dashscope", apiKey: MASK, model: "qwen3-asr-flash", region: "beijing", micDeviceId: "" }),
      voice_get_polish_config: () => ({ enabled: false, baseUrl: "https://api.example", apiKey: "", model: "m", skillId: "default", userMemory: "" }),
      voice_list_skills: () => [
        { id: "default", name: "润色", description: "d", systemPrompt: "p", builtin: true },
        { id: "formal", name: "正式书写", description: "d", systemPrompt: "p", builtin: true },
        { id: "mine", name: "我的风格", description: "mine", systemPrompt: "p", builtin: false },
      ],
      voice_get_shortcuts: () => ({ normal: ["F1", "F2"], assistant: ["F3"], history: ["Ctrl+Shift+H"] }),
      voice_save_shortcuts: () => ["F9 注册失败: 快捷键已被其他程序占用"],
      voice_history_list: () => [],
      asr_save_config: () => null,
    });
    setFallbackBridge(fake);
    render(
      <I18nProvider initialLanguage="en">
        <VoiceSettingsView />
      </I18nProvider>,
    );
    await flush();
    expect((screen.getByTestId("voice-asr-key") as HTMLInputElement).value).toBe(MASK);
    // The program's own polish styles read in the interface's language; a person's own as written.
    const skills = [...screen.getByTestId("voice-polish-skill").querySelectorAll("option")].map((o) => o.textContent);
    expect(skills).toEqual(["Polish", "Formal writing", "我的风格"]);
    expect((screen.getByTestId("voice-shortcut-normal") as HTMLInputElement).value).toBe("F1, F2");
    fireEvent.click(screen.getByTestId("voice-asr-save"));
    await flush();
    const saved = fake.calls.find((c) => c.cmd === "asr_save_config");
    expect((saved?.args.config as { apiKey: string }).apiKey).toBe(MASK);

    fireEvent.change(screen.getByTestId("voice-shortcut-normal"), { target: { value: " F9 , ,F2" } });
    fireEvent.click(screen.getByTestId("voice-shortcuts-save"));
    await flush();
    const shortcuts = fake.calls.find((c) => c.cmd === "voice_save_shortcuts");
    expect(shortcuts?.args.config).toEqual({ normal: ["F9", "F2"], assistant: ["F3"], history: ["Ctrl+Shift+H"] });
    expect(screen.getByTestId("voice-view").textContent).toContain("F9 注册失败");
  });
});

function Dictation() {
  useVoiceDictation();
  return null;
}

describe("dictation start", () => {
  // The overlay's page costs a web process: it is made at start only when a dictation could run.
  it.each([
    { name: "voice on, key stored", enabled: true, apiKey: MASK, made: true },
    { name: "voice on, no key yet", enabled: true, apiKey: "", made: false },
    { name: "voice off, key stored", enabled: false, apiKey: MASK, made: false },
  ])("makes the overlay at start only when dictation can work: $name", async ({ enabled, apiKey, made }) => {
    const fake = createFakeBridge("main", {
      asr_get_config: () => ({ enabled, provider: "dashscope", apiKey, model: "qwen3-asr-flash", region: "beijing", micDeviceId: "" }),
      voice_overlay_show: () => null,
    });
    setFallbackBridge(fake);
    render(<Dictation />);
    await flush();
    const shown = fake.calls.filter((c) => c.cmd === "voice_overlay_show");
    expect(shown.map((c) => c.args)).toEqual(made ? [{ visible: false }] : []);
  });
});
