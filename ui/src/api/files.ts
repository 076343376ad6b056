// A project's files on this machine: the explorer's listing, reads, the
// editor's save, previews, new entries, renames, the trash, the searches by
// name and by symbol, and the agents' slash commands and skills.
import { invoke } from "../ipc/invoke";

export interface FileEntry {
  name: string;
  path: string;
  is_dir: boolean;
  size: number;
  extension: string | null;
  /** 1 when the folder has entries, 0 when empty, null when it cannot be opened (and for files). */
  children_count: number | null;
}

export interface TextFileHead {
  content: string;
  truncated: boolean;
  totalBytes: number;
}

export interface FileSearchResult {
  relative_path: string;
  absolute_path: string;
  file_name: string;
  size: number;
  ext: string;
}

export interface SymbolDefinition {
  relative_path: string;
  absolute_path: string;
  line: number;
  kind: string;
  snippet: string;
}

export interface SymbolReference {
  relative_path: string;
  absolute_path: string;
  line: number;
  column: number;
  is_definition: boolean;
  snippet: string;
}

export interface ProjectCommand {
  name: string;
  description: string;
  file_path: string;
  takes_args: boolean;
}

export const FILES_COMMANDS = [
  "list_directory",
  "read_text_file",
  "write_text_file",
  "read_text_file_head",
  "search_project_files",
  "find_symbol_definitions",
  "delete_to_trash",
] as const;

export const listDirectory = (path: string) => invoke<FileEntry[]>("list_directory", { path });
export const readTextFile = (path: string) => invoke<string>("read_text_file", { path });
export const writeTextFile = (path: string, content: string) => invoke<null>("write_text_file", { path, content });
export const readTextFileHead = (path: string, maxBytes?: number) =>
  invoke<TextFileHead>("read_text_file_head", { path, maxBytes });
export const readFileAsDataUrl = (path: string) => invoke<string>("read_file_as_data_url", { path });
export const searchProjectFiles = (projectPath: string, query: string, maxResults?: number) =>
  invoke<FileSearchResult[]>("search_project_files", { projectPath, query, maxResults });
export const findSymbolDefinitions = (projectPath: string, symbol: string, maxResults?: number) =>
  invoke<SymbolDefinition[]>("find_symbol_definitions", { projectPath, symbol, maxResults });
export const findSymbolReferences = (projectPath: string, symbol: string, maxResults?: number) =>
  invoke<SymbolReference[]>("find_symbol_references", { projectPath, symbol, maxResults });
export const deleteToTrash = (path: string) => invoke<null>("delete_to_trash", { path });
export const createFile = (dir: string, name: string) => invoke<string>("create_file", { dir, name });
export const createSubdir = (dir: string, name: string) => invoke<string>("create_subdir", { dir, name });
export const renamePath = (path: string, newName: string) => invoke<string>("rename_path", { path, newName });
export const revealInExplorer = (path: string) => invoke<null>("reveal_in_explorer", { path });
export const openFileInSystem = (path: string) => invoke<null>("open_file_in_system", { path });
export const openInIdea = (path: string) => invoke<null>("open_in_idea", { path });
export const scanProjectCommands = (projectPath: string, providerId: string) =>
  invoke<ProjectCommand[]>("scan_project_commands", { projectPath, providerId });

const IMAGE_EXTENSIONS = new Set(["png", "jpg", "jpeg", "gif", "webp", "svg", "bmp", "ico", "avif"]);
/** Whether the preview shows the file as a picture. */
export const isImage = (entry: { extension?: string | null; ext?: string }) =>
  IMAGE_EXTENSIONS.has((entry.extension ?? entry.ext ?? "").toLowerCase());

export interface RemoteDirListing {
  cwd: string;
  parent: string | null;
  entries: { name: string; path: string; isDir: boolean }[];
}
export const listRemoteDirectory = (hostId: string, path: string) =>
  invoke<RemoteDirListing>("list_remote_directory", { hostId, path });
export const readRemoteTextFile = (hostId: string, path: string) => invoke<string>("read_remote_text_file", { hostId, path });
export const writeRemoteTextFile = (hostId: string, path: string, content: string) =>
  invoke<null>("write_remote_text_file", { hostId, path, content });

/** How the view reads and writes files: on this machine, or through a host's connection. */
export interface FileAccess {
  list(dir: string): Promise<FileEntry[]>;
  head(path: string): Promise<TextFileHead>;
  read(path: string): Promise<string>;
  write(path: string, content: string): Promise<null>;
}

export const localAccess: FileAccess = {
  list: listDirectory,
  head: (path) => readTextFileHead(path),
  read: readTextFile,
  write: writeTextFile,
};

const HEAD_CHARS = 65536;
export function remoteAccess(hostId: string): FileAccess {
  return {
    list: async (dir) =>
      (await listRemoteDirectory(hostId, dir)).entries.map((e) => ({
        name: e.name,
        path: e.path,
        is_dir: e.isDir,
        size: 0,
        extension: e.isDir || !e.name.includes(".") ? null : e.name.split(".").pop()!.toLowerCase(),
        children_count: e.isDir ? 1 : null,
      })),
    head: async (path) => {
      const text = await readRemoteTextFile(hostId, path);
      return { content: text.slice(0, HEAD_CHARS), truncated: text.length > HEAD_CHARS, totalBytes: text.length };
    },
    read: (path) => readRemoteTextFile(hostId, path),
    write: (path, content) => writeRemoteTextFile(hostId, path, content),
  };
}

export interface MavenProjectInfo {
  isMaven: boolean;
  artifactId: string | null;
  version: string | null;
  mvnCommand: string;
  usesWrapper: boolean;
  mvnAvailable: boolean;
  mvnPath: string | null;
  modules: string[];
  profiles: string[];
}
export const detectMavenProject = (projectPath: string) =>
  invoke<MavenProjectInfo>("detect_maven_project", { projectPath });
