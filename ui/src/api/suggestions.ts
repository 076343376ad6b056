// Next-step suggestions: the stored configuration, a connection test, and the
// suggestions for a session's recent dialogue (redacted by the back end).
import { invoke } from "../ipc/invoke";

export interface SuggestionConfig {
  enabled: boolean;
  baseUrl: string;
  apiKey: string;
  model: string;
  count: number;
  extraInstructions: string;
}

export const SUGGESTION_COMMANDS = ["get_suggestion_config", "save_suggestion_config", "test_suggestion_connection"] as const;

export const getSuggestionConfig = () => invoke<SuggestionConfig>("get_suggestion_config");
export const saveSuggestionConfig = (config: SuggestionConfig) => invoke<null>("save_suggestion_config", { config });
export const testSuggestionConnection = (config: SuggestionConfig) =>
  invoke<null>("test_suggestion_connection", { config });
export const generateSuggestions = (context: string) => invoke<string[]>("generate_suggestions", { context });
