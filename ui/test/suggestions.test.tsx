import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { I18nProvider } from "../src/i18n";
import { createFakeBridge, setFallbackBridge, type FakeHandler } from "../src/ipc/bridge";
import { NextSteps, dialogueText } from "../src/suggestions/NextSteps";
import { SuggestionSettings } from "../src/suggestions/SuggestionSettings";
import type { ChatMessage } from "../src/sessions/types";

const flush = () => act(async () => {});
const CONFIG = { enabled: false, baseUrl: "https://api.example.test", apiKey: "", model: "m", count: 3, extraInstructions: "" };
const message = (role: ChatMessage["role"], text: string, extra: ChatMessage["blocks"] = []): ChatMessage => ({
  role,
  timestamp: null,
  blocks: [{ type: "text", text }, ...extra],
});

function bridge(handlers: Record<string, FakeHandler>) {
  const fake = createFakeBridge("main", handlers);
  setFallbackBridge(fake);
  return fake;
}

describe("next-step suggestions", () => {
  afterEach(cleanup);

  it("sends the dialogue's text by side and offers each answer as a chip for the prompt box", async () => {
    const messages = [
      message("system", "ignored"),
      message("human", "fix the build"),
      message("assistant", "Done.", [{ type: "toolUse", id: "1", name: "Bash", input: {} }]),
    ];
    expect(dialogueText(messages)).toBe("用户: fix the build\n\nAI 编程助手: Done.");
    const fake = bridge({ generate_suggestions: () => ["run the tests", "commit it"] });
    const pick = vi.fn();
    render(
      <I18nProvider initialLanguage="en">
        <NextSteps messages={messages} onPick={pick} />
      </I18nProvider>,
    );
    fireEvent.click(screen.getByRole("button", { name: "Suggest next steps" }));
    await flush();
    expect(fake.calls.find((c) => c.cmd === "generate_suggestions")?.args).toEqual({
      context: "用户: fix the build\n\nAI 编程助手: Done.",
    });
    fireEvent.click(screen.getByRole("button", { name: "commit it" }));
    expect(pick).toHaveBeenCalledWith("commit it");
  });

  it("shows the back end's refusal when the feature is off", async () => {
    bridge({ generate_suggestions: () => { throw "参数无效: 下一步建议未启用"; } });
    render(
      <I18nProvider initialLanguage="en">
        <NextSteps messages={[message("human", "hi")]} onPick={() => undefined} />
      </I18nProvider>,
    );
    fireEvent.click(screen.getByRole("button", { name: "Suggest next steps" }));
    await flush();
    expect(screen.getByText("Invalid input: Next-step suggestions are turned off")).toBeTruthy();
  });

  it("settings load, test the typed values and save them", async () => {
    const fake = bridge({
      get_suggestion_config: () => CONFIG,
      test_suggestion_connection: () => { throw "参数无效: API Key 不能为空"; },
      save_suggestion_config: () => null,
    });
    render(
      <I18nProvider initialLanguage="en">
        <SuggestionSettings />
      </I18nProvider>,
    );
    await flush();
    fireEvent.click(screen.getByLabelText("Enable next-step suggestions"));
    fireEvent.change(screen.getByLabelText("API key"), { target: { value: "sk-x" } });
    fireEvent.click(screen.getByRole("button", { name: "Test connection" }));
    await flush();
    expect(screen.getByRole("alert").textContent).toBe("Invalid input: The API key is empty");
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await flush();
    expect(fake.calls.find((c) => c.cmd === "save_suggestion_config")?.args).toEqual({
      config: { ...CONFIG, enabled: true, apiKey: "sk-x" },
    });
    expect(screen.getByText("Saved.")).toBeTruthy();
  });
});
