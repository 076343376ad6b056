// The desktop pet: its settings record, its packs and its memories.
import { listenEvent, type Unlisten } from "../ipc/events";
import type { EventPayloads } from "../api/generated";
import { call } from "../api/call";

export type PetConfig = Record<string, boolean | number | string | Record<string, string> | null>;

export interface PetSpriteState {
  row: number;
  frames: number;
  col: number;
}

export interface PetPack {
  manifest: {
    id: string;
    name: string;
    kind: string;
    desc: string;
    size?: { w: number; h: number };
    thumbnail?: string;
    base?: string;
    states?: Record<string, { image: string }>;
    sprite?: { sheet: string; frameW: number; frameH: number; fps: number; states: Record<string, PetSpriteState> };
  };
  assets: Record<string, string>;
}

export interface PetMemory {
  id: string;
  content: string;
  source: string;
  pinned: boolean;
  createdAt: string;
  updatedAt: string;
}

export const PET_COMMANDS = [
  "pet_get_config",
  "pet_set_config",
  "pet_pack_list",
  "pet_pack_import",
  "pet_pack_delete",
  "pet_memory_list",
  "pet_memory_create",
] as const;

export const petConfig = () => (call("pet_get_config", {}) as Promise<PetConfig>);
export const setPetConfig = (config: PetConfig) => (call("pet_set_config", { config }) as Promise<null>);
export const petPacks = () => (call("pet_pack_list", {}) as Promise<PetPack[]>);
/** Unpacks (archives) and decodes every image before the pack is kept; progress comes as events. */
export const importPetPack = (srcPath: string) => (call("pet_pack_import", { srcPath }) as Promise<PetPack>);

/** How far a running import got: entries read and bytes kept while unpacking, then images decoded of all. */
export type PetImportProgress = EventPayloads["pet-pack-import-progress"];
export const onPetImportProgress = (cb: (p: PetImportProgress) => void): Unlisten =>
  listenEvent("pet-pack-import-progress", cb);
export const exportPetPack = (id: string, destPath: string) => (call("pet_pack_export", { id, destPath }) as Promise<null>);
export const deletePetPack = (id: string) => call("pet_pack_delete", { id });
export const petMemories = () => (call("pet_memory_list", {}) as Promise<PetMemory[]>);
export const createPetMemory = (content: string) =>
  (call("pet_memory_create", { input: { content, source: "manual", pinned: true } }) as Promise<PetMemory>);
export const deletePetMemory = (id: string) => call("pet_memory_delete", { id });
export const setPetMemoryPinned = (id: string, pinned: boolean) =>
  call("pet_memory_set_pinned", { id, pinned });
export const clearPetMemories = () => call("pet_memory_clear", {});
/** Opens the pet's own window, or shows it again; true when it already existed. */
export const showPetWindow = () => (call("pet_window_show", {}) as Promise<boolean>);
/** The full-screen effect; false while one still shows. */
export const showPetUltimate = () => (call("pet_ultimate_show", {}) as Promise<boolean>);
