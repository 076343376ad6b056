// The desktop pet: its settings record, its packs and its memories.
import { listen, type Unlisten } from "../ipc/events";
import { invoke } from "../ipc/invoke";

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

export const petConfig = () => invoke<PetConfig>("pet_get_config", {});
export const setPetConfig = (config: PetConfig) => invoke<null>("pet_set_config", { config });
export const petPacks = () => invoke<PetPack[]>("pet_pack_list", {});
/** Unpacks (archives) and decodes every image before the pack is kept; progress comes as events. */
export const importPetPack = (srcPath: string) => invoke<PetPack>("pet_pack_import", { srcPath });

/** How far a running import got: entries read and bytes kept while unpacking, then images decoded of all. */
export interface PetImportProgress {
  srcPath: string;
  phase: "unpack" | "check";
  done: number;
  total: number;
  bytes: number;
}

export const onPetImportProgress = (cb: (p: PetImportProgress) => void): Unlisten =>
  listen<PetImportProgress>("pet-pack-import-progress", cb);
export const exportPetPack = (id: string, destPath: string) => invoke<null>("pet_pack_export", { id, destPath });
export const deletePetPack = (id: string) => invoke<boolean>("pet_pack_delete", { id });
export const petMemories = () => invoke<PetMemory[]>("pet_memory_list", {});
export const createPetMemory = (content: string) =>
  invoke<PetMemory>("pet_memory_create", { input: { content, source: "manual", pinned: true } });
export const deletePetMemory = (id: string) => invoke<boolean>("pet_memory_delete", { id });
export const setPetMemoryPinned = (id: string, pinned: boolean) =>
  invoke<boolean>("pet_memory_set_pinned", { id, pinned });
export const clearPetMemories = () => invoke<number>("pet_memory_clear", {});
/** Opens the pet's own window, or shows it again; true when it already existed. */
export const showPetWindow = () => invoke<boolean>("pet_window_show", {});
/** The full-screen effect; false while one still shows. */
export const showPetUltimate = () => invoke<boolean>("pet_ultimate_show", {});
