// "Suggest next steps" under a chat: the recent dialogue goes to the back end
// (which redacts it and asks the configured model); each suggestion is a chip
// that puts its text into the prompt box.
import { useState } from "react";
import { generateSuggestions } from "../api/suggestions";
import { useGuardedRun } from "../errors/errorText";
import { useI18n } from "../i18n";
import type { ChatMessage } from "../sessions/types";

/** The last messages' text as "用户: …" / "AI 编程助手: …" lines, as the prompt names the two sides. */
export function dialogueText(messages: readonly ChatMessage[], last = 12): string {
  return messages
    .slice(-last)
    .filter((m) => m.role !== "system")
    .map((m) => {
      const text = m.blocks
        .filter((b): b is { type: "text"; text: string } => b.type === "text")
        .map((b) => b.text)
        .join("\n")
        .trim();
      return text ? `${m.role === "human" ? "用户" : "AI 编程助手"}: ${text}` : "";
    })
    .filter(Boolean)
    .join("\n\n");
}

export function NextSteps({ messages, onPick }: { messages: readonly ChatMessage[]; onPick: (text: string) => void }) {
  const { t } = useI18n();
  const [items, setItems] = useState<string[] | null>(null);
  const { busy, error, run } = useGuardedRun();

  const ask = () =>
    void run(async () => {
      try {
        setItems(await generateSuggestions(dialogueText(messages)));
      } catch (e) {
        setItems(null);
        throw e;
      }
    });

  return (
    <div className="chat-next-steps" data-testid="chat-next-steps">
      <button type="button" onClick={ask} disabled={busy}>
        {t("suggestions.suggest")}
      </button>
      {items?.length === 0 && <span className="muted">{t("suggestions.none")}</span>}
      {items?.map((s) => (
        <button key={s} type="button" className="chip" onClick={() => onPick(s)}>
          {s}
        </button>
      ))}
      {error && <span className="error">{error}</span>}
    </div>
  );
}
