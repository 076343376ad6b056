// The project's folder tree as one flat, virtualised list: only the rows in
// view are in the page, so a folder of thousands of files opens at once. Each
// row has an icon of its kind; the arrows move through the rows, Right and
// Left open and close a folder, Enter opens the row.
import {
  ChevronDown,
  ChevronRight,
  File,
  FileCode,
  FileImage,
  FileJson,
  FileText,
  Folder,
  FolderOpen,
  type LucideIcon,
} from "lucide-react";
import { useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import type { FileEntry } from "../api/files";
import { VirtualList } from "../components/VirtualList";

export const TREE_ROW_HEIGHT = 24;

interface Row {
  entry: FileEntry;
  depth: number;
}

/** The rows shown: each folder's entries under it while it is open, depth first. */
export function visibleRows(root: string, children: Record<string, FileEntry[]>, open: Record<string, boolean>): Row[] {
  const rows: Row[] = [];
  const walk = (dir: string, depth: number) => {
    for (const entry of children[dir] ?? []) {
      rows.push({ entry, depth });
      if (entry.is_dir && open[entry.path]) walk(entry.path, depth + 1);
    }
  };
  walk(root, 0);
  return rows;
}

const CODE = new Set(["ts", "tsx", "js", "jsx", "mjs", "cjs", "py", "rs", "go", "java", "c", "h", "cc", "cpp", "hpp", "sh", "css", "html", "xml", "sql", "rb", "php", "kt", "swift", "vue", "toml", "yaml", "yml"]);
const IMAGES = new Set(["png", "jpg", "jpeg", "gif", "webp", "svg", "bmp", "ico"]);
const TEXT = new Set(["md", "txt", "rst", "log", "csv"]);

function iconOf(entry: FileEntry, opened: boolean): LucideIcon {
  if (entry.is_dir) return opened ? FolderOpen : Folder;
  const ext = (entry.extension ?? entry.name.split(".").pop() ?? "").toLowerCase();
  if (ext === "json") return FileJson;
  if (IMAGES.has(ext)) return FileImage;
  if (CODE.has(ext)) return FileCode;
  if (TEXT.has(ext)) return FileText;
  return File;
}

interface Props {
  root: string;
  children: Record<string, FileEntry[]>;
  open: Record<string, boolean>;
  selected: string | null;
  label: string;
  /** Said of an entry whose name is not UTF-8, which cannot be acted on. */
  unusableLabel?: string;
  onChoose(entry: FileEntry): void;
}

export function FileTree({ root, children, open, selected, label, unusableLabel, onChoose }: Props) {
  // An entry whose name is not UTF-8 is shown by a path that names no file:
  // nothing to open, rename or delete.
  const choose = (entry: FileEntry) => {
    if (!entry.name_not_utf8) onChoose(entry);
  };
  const rows = useMemo(() => visibleRows(root, children, open), [root, children, open]);
  const box = useRef<HTMLDivElement>(null);
  const [height, setHeight] = useState(480);

  // The list fills the side pane: its height follows the pane's.
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const measure = () => {
      if (el.clientHeight > 0) setHeight(el.clientHeight);
    };
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const seen = new ResizeObserver(measure);
    seen.observe(el);
    return () => seen.disconnect();
  }, []);

  // The chosen row stays in view when the arrows move past the edge.
  const index = rows.findIndex((r) => r.entry.path === selected);
  useEffect(() => {
    const list = box.current?.querySelector<HTMLElement>(".virtual-list");
    if (!list || index < 0) return;
    const top = index * TREE_ROW_HEIGHT;
    if (top < list.scrollTop) list.scrollTop = top;
    else if (top + TREE_ROW_HEIGHT > list.scrollTop + list.clientHeight) list.scrollTop = top + TREE_ROW_HEIGHT - list.clientHeight;
  }, [index]);

  const onKeyDown = (e: KeyboardEvent) => {
    const current = rows[index];
    // The row at i, or the next usable one in the direction of travel.
    const go = (i: number, step: number) => {
      let at = Math.max(0, Math.min(rows.length - 1, i));
      while (rows[at]?.entry.name_not_utf8 && at + step >= 0 && at + step < rows.length) at += step;
      const row = rows[at];
      if (row && row.entry.path !== selected) choose(row.entry);
    };
    if (e.key === "ArrowDown") go(index + 1, 1);
    else if (e.key === "ArrowUp") go(index < 0 ? 0 : index - 1, -1);
    else if (e.key === "Home") go(0, 1);
    else if (e.key === "End") go(rows.length - 1, -1);
    else if (e.key === "ArrowRight" && current?.entry.is_dir && !open[current.entry.path]) choose(current.entry);
    else if (e.key === "ArrowLeft" && current?.entry.is_dir && open[current.entry.path]) choose(current.entry);
    else return;
    e.preventDefault();
  };

  return (
    <div className="files-tree-box" ref={box} role="tree" aria-label={label} tabIndex={0} onKeyDown={onKeyDown} data-testid="files-tree">
      <VirtualList
        items={rows}
        rowHeight={TREE_ROW_HEIGHT}
        height={height}
        label={label}
        itemKey={(r) => r.entry.path}
        render={({ entry, depth }) => {
          const opened = !!open[entry.path];
          const Icon = iconOf(entry, opened);
          const Arrow = opened ? ChevronDown : ChevronRight;
          return (
            <button
              type="button"
              role="treeitem"
              aria-level={depth + 1}
              aria-expanded={entry.is_dir ? opened : undefined}
              aria-selected={selected === entry.path}
              tabIndex={-1}
              className={"files-entry" + (selected === entry.path ? " on" : "") + (entry.name_not_utf8 ? " unusable" : "")}
              style={{ paddingLeft: `${depth * 0.9 + 0.3}rem` }}
              data-testid={`files-entry-${entry.path}`}
              title={entry.name_not_utf8 && unusableLabel ? `${entry.path}\n${unusableLabel}` : entry.path}
              aria-disabled={entry.name_not_utf8 || undefined}
              onClick={() => choose(entry)}
            >
              <span className="files-arrow" aria-hidden="true">
                {entry.is_dir && entry.children_count !== 0 && <Arrow size={14} />}
              </span>
              <Icon size={15} aria-hidden="true" className={entry.is_dir ? "files-icon dir" : "files-icon"} />
              <span className="files-name">{entry.name}</span>
            </button>
          );
        }}
      />
    </div>
  );
}
