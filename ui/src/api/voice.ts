// Voice input: speech recognition and its settings, the polish service, the
// global shortcuts, typing into the focused window and the voice history.
// API keys come back as a mask; sending the mask back keeps the stored key.
import { invoke } from "../ipc/invoke";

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

export const asrConfig = () => invoke<AsrConfig>("asr_get_config", {});
export const saveAsrConfig = (config: AsrConfig) => invoke<null>("asr_save_config", { config });
export const testAsrConnection = (config: AsrConfig) => invoke<null>("asr_test_connection", { config });
export const transcribeAudio = (audioBase64: string, mime: string, language: string | null = null) =>
  invoke<{ text: string }>("asr_transcribe_audio", { audioBase64, mime, language });

export const polishConfig = () => invoke<VoicePolishConfig>("voice_get_polish_config", {});
export const savePolishConfig = (config: VoicePolishConfig) => invoke<null>("voice_save_polish_config", { config });
export const testPolishConnection = (config: VoicePolishConfig) =>
  invoke<null>("voice_test_polish_connection", { config });
export const voiceSkills = () => invoke<VoiceSkill[]>("voice_list_skills", {});
export const polishText = (text: string) => invoke<string>("voice_polish_text", { text });
export const runAssistant = (instruction: string, context: string) =>
  invoke<string>("voice_assistant_run", { instruction, context });

export const voiceShortcuts = () => invoke<VoiceShortcutConfig>("voice_get_shortcuts", {});
/** The warnings of the registration; empty when every shortcut is held. */
export const saveVoiceShortcuts = (config: VoiceShortcutConfig) => invoke<string[]>("voice_save_shortcuts", { config });

export const injectText = (text: string) => invoke<null>("voice_inject_text", { text });
export const grabSelection = () => invoke<string>("voice_grab_selection", {});

export const voiceHistory = (limit: number | null = null) => invoke<VoiceHistoryEntry[]>("voice_history_list", { limit });
export const addVoiceHistory = (input: {
  raw_text: string;
  polished_text: string;
  source: string;
  skill_id: string | null;
  polish_enabled: boolean;
}) => invoke<number | null>("voice_history_add", { input });
export const deleteVoiceHistory = (id: number) => invoke<boolean>("voice_history_delete", { id });
export const clearVoiceHistory = () => invoke<number>("voice_history_clear", {});
/** Opens the voice history window, or shows it again; true when it already existed. */
export const showVoiceHistoryWindow = () => invoke<boolean>("voice_history_window_show", {});
/** Shows or hides the small overlay of a dictation under way. */
export const setVoiceOverlay = (visible: boolean) => invoke<null>("voice_overlay_show", { visible });
