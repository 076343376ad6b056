// Voice input: speech recognition and its settings, the polish service, the
// global shortcuts, typing into the focused window and the voice history.
// API keys come back as a mask; sending the mask back keeps the stored key.
import { call } from "./call";

export interface AsrConfig {
  enabled: boolean;
  provider: string;
  apiKey: string;
  model: string;
  region: string;
  micDeviceId: string;
}

export interface VoicePolishConfig {
  enabled: boolean;
  baseUrl: string;
  apiKey: string;
  model: string;
  skillId: string;
  userMemory: string;
}

export interface VoiceSkill {
  id: string;
  name: string;
  description: string;
  systemPrompt: string;
  builtin: boolean;
}

export interface VoiceShortcutConfig {
  normal: string[];
  assistant: string[];
  history: string[];
}

export interface VoiceHistoryEntry {
  id: number;
  raw_text: string;
  polished_text: string;
  source: string;
  skill_id: string | null;
  polish_enabled: boolean;
  instance_id: string | null;
  created_at: string;
}

export const VOICE_COMMANDS = [
  "asr_get_config",
  "asr_save_config",
  "asr_test_connection",
  "voice_get_polish_config",
  "voice_save_polish_config",
  "voice_list_skills",
  "voice_get_shortcuts",
  "voice_save_shortcuts",
  "voice_history_list",
] as const;

export const asrConfig = () => (call("asr_get_config", {}) as Promise<AsrConfig>);
export const saveAsrConfig = (config: AsrConfig) => (call("asr_save_config", { config }) as Promise<null>);
export const testAsrConnection = (config: AsrConfig) => (call("asr_test_connection", { config }) as Promise<null>);
export const transcribeAudio = (audioBase64: string, mime: string, language: string | null = null) =>
  (call("asr_transcribe_audio", { audioBase64, mime, language }) as Promise<{ text: string }>);

export const polishConfig = () => (call("voice_get_polish_config", {}) as Promise<VoicePolishConfig>);
export const savePolishConfig = (config: VoicePolishConfig) => (call("voice_save_polish_config", { config }) as Promise<null>);
export const testPolishConnection = (config: VoicePolishConfig) =>
  (call("voice_test_polish_connection", { config }) as Promise<null>);
export const voiceSkills = () => (call("voice_list_skills", {}) as Promise<VoiceSkill[]>);
export const polishText = (text: string) => call("voice_polish_text", { text });
export const runAssistant = (instruction: string, context: string) =>
  call("voice_assistant_run", { instruction, context });

export const voiceShortcuts = () => (call("voice_get_shortcuts", {}) as Promise<VoiceShortcutConfig>);
/** The warnings of the registration; empty when every shortcut is held. */
export const saveVoiceShortcuts = (config: VoiceShortcutConfig) => (call("voice_save_shortcuts", { config }) as Promise<string[]>);

export const injectText = (text: string) => (call("voice_inject_text", { text }) as Promise<null>);
export const grabSelection = () => (call("voice_grab_selection", {}) as Promise<string>);

export const voiceHistory = (limit: number | null = null) => (call("voice_history_list", { limit }) as Promise<VoiceHistoryEntry[]>);
export const addVoiceHistory = (input: {
  raw_text: string;
  polished_text: string;
  source: string;
  skill_id: string | null;
  polish_enabled: boolean;
}) => (call("voice_history_add", { input }) as Promise<number | null>);
export const deleteVoiceHistory = (id: number) => call("voice_history_delete", { id });
export const clearVoiceHistory = () => call("voice_history_clear", {});
/** Opens the voice history window, or shows it again; true when it already existed. */
export const showVoiceHistoryWindow = () => (call("voice_history_window_show", {}) as Promise<boolean>);
/** Shows or hides the small overlay of a dictation under way. */
export const setVoiceOverlay = (visible: boolean) => (call("voice_overlay_show", { visible }) as Promise<null>);
