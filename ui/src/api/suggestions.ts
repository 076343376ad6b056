// Next-step suggestions: the stored configuration, a connection test, and the
// suggestions for a session's recent dialogue (redacted by the back end).
import { call } from "./call";
import type * as gen from "./generated";

export type SuggestionConfig = gen.SuggestionConfig;

export const SUGGESTION_COMMANDS = ["get_suggestion_config", "save_suggestion_config", "test_suggestion_connection"] as const;

export const getSuggestionConfig = () => (call("get_suggestion_config") as Promise<SuggestionConfig>);
export const saveSuggestionConfig = (config: SuggestionConfig) => (call("save_suggestion_config", { config }) as Promise<null>);
export const testSuggestionConnection = (config: SuggestionConfig) =>
  (call("test_suggestion_connection", { config }) as Promise<null>);
export const generateSuggestions = (context: string) => (call("generate_suggestions", { context }) as Promise<string[]>);
