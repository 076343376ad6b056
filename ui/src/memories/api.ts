// Project memories: short notes about a project that later agent sessions in
// the same project are told about, and the summary an agent writes of a session.
import { call } from "../api/call";
import type * as gen from "../api/generated";

export type ProjectMemory = gen.ProjectMemory;

export type MemoryInput = gen.CreateMemoryInput;

export type MemoryUpdate = gen.MemoryUpdate;

export const MEMORY_COMMANDS = ["list_memories", "save_memory", "update_memory", "delete_memory", "build_memory_prompt"] as const;

export const listMemories = (projectPath: string) => call("list_memories", { projectPath });
export const saveMemory = (input: MemoryInput) => call("save_memory", { input });
export const updateMemory = (id: string, input: MemoryUpdate) => call("update_memory", { id, input });
export const deleteMemory = (id: string) => call("delete_memory", { id });
export const buildMemoryPrompt = (projectPath: string) => call("build_memory_prompt", { projectPath });

/** The summary text so far while an agent writes a memory. */
export const MEMORY_CHUNK_EVENT = "ai-memory-chunk";
export const generateAiMemory = (claudeSessionId: string, projectPath: string, providerId?: string) =>
  call("generate_ai_memory", { claudeSessionId, projectPath, providerId: providerId ?? null });
