// A project's files on this machine: the explorer's listing, reads, the
// editor's save, previews, new entries, renames, the trash, the searches by
// name and by symbol, and the agents' slash commands and skills.
import { call } from "./call";
import type * as gen from "./generated";

export interface FileEntry {
  name: string;
  path: string;
  is_dir: boolean;
  size: number;
  extension: string | null;
  /** 1 when the folder has entries, 0 when empty, null when it cannot be opened (and for files). */
  children_count: number | null;
  /** The name on disk is not UTF-8 (shown with U+FFFD): no row can open, rename or delete it by this path. */
  name_not_utf8?: boolean;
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

export const listDirectory = (path: string) => (call("list_directory", { path }) as Promise<FileEntry[]>);
export const readTextFile = (path: string) => call("read_text_file", { path });
export const writeTextFile = (path: string, content: string) => (call("write_text_file", { path, content }) as Promise<null>);
export const readTextFileHead = (path: string, maxBytes?: number) =>
  (call("read_text_file_head", { path, maxBytes }) as Promise<TextFileHead>);
export const readFileAsDataUrl = (path: string) => call("read_file_as_data_url", { path });
// A search's hits, and the folder its walk stopped in when it reached its
// cap of entries before the end of the tree (null: the tree was searched whole).
export interface SearchAnswer<T> {
  results: T[];
  stoppedAt: string | null;
}
export const searchProjectFiles = (projectPath: string, query: string, maxResults?: number) =>
  (call("search_project_files", { projectPath, query, maxResults }) as Promise<SearchAnswer<FileSearchResult>>);
export const findSymbolDefinitions = (projectPath: string, symbol: string, maxResults?: number) =>
  (call("find_symbol_definitions", { projectPath, symbol, maxResults }) as Promise<SearchAnswer<SymbolDefinition>>);
export const findSymbolReferences = (projectPath: string, symbol: string, maxResults?: number) =>
  (call("find_symbol_references", { projectPath, symbol, maxResults }) as Promise<SearchAnswer<SymbolReference>>);
export const deleteToTrash = (path: string) => (call("delete_to_trash", { path }) as Promise<null>);
export const createFile = (dir: string, name: string) => call("create_file", { dir, name });
export const createSubdir = (dir: string, name: string) => call("create_subdir", { dir, name });
export const renamePath = (path: string, newName: string) => call("rename_path", { path, newName });
export const revealInExplorer = (path: string) => (call("reveal_in_explorer", { path }) as Promise<null>);
export const openFileInSystem = (path: string) => (call("open_file_in_system", { path }) as Promise<null>);
export const openInIdea = (path: string) => (call("open_in_idea", { path }) as Promise<null>);
export const scanProjectCommands = (projectPath: string, providerId: string) =>
  (call("scan_project_commands", { projectPath, providerId }) as Promise<ProjectCommand[]>);

const IMAGE_EXTENSIONS = new Set(["png", "jpg", "jpeg", "gif", "webp", "svg", "bmp", "ico", "avif"]);
/** Whether the preview shows the file as a picture. */
export const isImage = (entry: { extension?: string | null; ext?: string }) =>
  IMAGE_EXTENSIONS.has((entry.extension ?? entry.ext ?? "").toLowerCase());

export type RemoteDirListing = gen.SftpListing;
export const listRemoteDirectory = (hostId: string, path: string) =>
  (call("list_remote_directory", { hostId, path }) as Promise<RemoteDirListing>);
export const readRemoteTextFile = (hostId: string, path: string) => call("read_remote_text_file", { hostId, path });
export const writeRemoteTextFile = (hostId: string, path: string, content: string) =>
  call("write_remote_text_file", { hostId, path, content });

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
  (call("detect_maven_project", { projectPath }) as Promise<MavenProjectInfo>);
