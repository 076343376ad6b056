// The dictation road of the main window: a global shortcut's "start" records
// from the chosen microphone (a WAV clip, wavRecorder.ts), its "stop" sends the clip to recognition, has
// it polished when polishing is on, types it into the focused window and
// keeps it in the history. The assistant shortcut applies the spoken
// instruction to the selected text instead.
import { useEffect, useState } from "react";
import {
  addVoiceHistory,
  asrConfig,
  grabSelection,
  injectText,
  polishConfig,
  polishText,
  runAssistant,
  setVoiceOverlay,
  transcribeAudio,
} from "../api/voice";
import { listen } from "../ipc/events";
import { WavRecorder } from "./wavRecorder";

export type DictationState = { phase: "idle" } | { phase: "listening" | "working" } | { phase: "failed"; error: string };

async function toBase64(blob: Blob): Promise<string> {
  const bytes = new Uint8Array(await blob.arrayBuffer());
  let text = "";
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

async function heard(clip: Blob): Promise<string> {
  return (await transcribeAudio(await toBase64(clip), clip.type)).text.trim();
}

export function useVoiceDictation(): DictationState {
  const [state, setState] = useState<DictationState>({ phase: "idle" });
  useEffect(() => {
    // The overlay is made once at start, hidden, so the first dictation shows it at once.
    void asrConfig()
      .then((config) => (config.enabled ? setVoiceOverlay(false) : null))
      .catch(() => undefined);
  }, []);
  useEffect(() => {
    const recorder = new WavRecorder();
    // The overlay shows from the press until the text is in; it goes on any failure.
    const guard = async (work: () => Promise<void>, keepOverlay = false) => {
      try {
        await work();
        if (keepOverlay) return;
        await setVoiceOverlay(false).catch(() => undefined);
        setState({ phase: "idle" });
      } catch (e) {
        await setVoiceOverlay(false).catch(() => undefined);
        setState({ phase: "failed", error: e instanceof Error ? e.message : String(e) });
      }
    };
    const begin = () =>
      guard(async () => {
        const config = await asrConfig();
        if (!config.enabled) return;
        await recorder.start(config.micDeviceId);
        await setVoiceOverlay(true).catch(() => undefined);
        setState({ phase: "listening" });
      }, true);
    const dictate = (source: "global" | "global-assistant") =>
      guard(async () => {
        const clip = await recorder.stop();
        if (!clip) return;
        setState({ phase: "working" });
        const raw = await heard(clip);
        if (!raw) return;
        let result = raw;
        let skill: string | null = null;
        const polish = await polishConfig();
        if (source === "global-assistant") {
          result = await runAssistant(raw, await grabSelection());
        } else if (polish.enabled) {
          result = await polishText(raw);
          skill = polish.skillId;
        }
        await injectText(result);
        await addVoiceHistory({
          raw_text: raw,
          polished_text: result,
          source,
          skill_id: skill,
          polish_enabled: result !== raw || skill !== null,
        });
      });
    const off = [
      listen<string>("voice:global-hotkey", (p) => void (p === "start" ? begin() : dictate("global"))),
      listen<string>("voice:global-assistant-hotkey", (p) => void (p === "start" ? begin() : dictate("global-assistant"))),
    ];
    return () => off.forEach((u) => u());
  }, []);
  return state;
}
