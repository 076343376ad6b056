// Project memories: short notes about a project that later agent sessions in
// the same project are told about, and the summary an agent writes of a session.
import { invoke } from "../ipc/invoke";

export interface ProjectMemory {
  id: string;
  project_path: string;
  title: string;
  content: string;
  category: string;
  tags: string;
  source_session_id: string | null;
  source_session_title: string | null;
  jsonl_path: string | null;
  is_auto: boolean;
  created_at: string;
  updated_at: string;
}

export interface MemoryInput {
  project_path: string;
  title: string;
  content: string;
  category?: string;
  tags?: string;
  source_session_id?: string;
  source_session_title?: string;
  jsonl_path?: string;
  is_auto?: boolean;
}

export interface MemoryUpdate {
  title?: string;
  content?: string;
  category?: string;
  tags?: string;
}

export const MEMORY_COMMANDS = ["list_memories", "save_memory", "update_memory", "delete_memory", "build_memory_prompt"] as const;

export const listMemories = (projectPath: string) => invoke<ProjectMemory[]>("list_memories", { projectPath });
export const saveMemory = (input: MemoryInput) => invoke<ProjectMemory>("save_memory", { input });
export const updateMemory = (id: string, input: MemoryUpdate) => invoke<null>("update_memory", { id, input });
export const deleteMemory = (id: string) => invoke<null>("delete_memory", { id });
export const buildMemoryPrompt = (projectPath: string) => invoke<string>("build_memory_prompt", { projectPath });

/** The summary text so far while an agent writes a memory. */
export const MEMORY_CHUNK_EVENT = "ai-memory-chunk";
export const generateAiMemory = (claudeSessionId: string, projectPath: string, providerId?: string) =>
  invoke<string>("generate_ai_memory", { claudeSessionId, projectPath, providerId: providerId ?? null });
