import { useCallback, useEffect, useState, type DragEvent, type FormEvent } from "react";
import { isImage } from "../api/files";
import {
  readRemoteFileAsDataUrl,
  sftpChmod,
  sftpListDir,
  sftpMakeDir,
  sftpRemoveFile,
  sftpRename,
  sftpDownload,
  sftpUpload,
  type SftpEntry,
  type SftpListing,
} from "../api/remoteHosts";
import { Button } from "../components/form";
import { useGuardedRun } from "../errors/errorText";
import { useI18n } from "../i18n";
import { useConfirm } from "../main/useConfirm";

type Edit = { path: string; kind: "rename" | "chmod"; value: string } | { path: null; kind: "mkdir"; value: string };

const extensionOf = (name: string) => {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(dot + 1) : "";
};

/** The local files a drop from the desktop names ("text/uri-list" of file URIs). */
export function droppedLocalPaths(uriList: string): string[] {
  return uriList
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter((l) => l !== "" && !l.startsWith("#") && l.startsWith("file://"))
    .map((l) => decodeURIComponent(l.slice("file://".length).replace(/^localhost(?=\/)/, "")));
}

/**
 * A connected host's files over SFTP: go to a path, open folders, make, rename, change modes and remove files,
 * preview images, and upload files dropped from the desktop.
 */
export function SftpBrowser({
  hostId,
  alias,
  transfers,
  preview: previewOffered = false,
}: {
  hostId: string;
  alias: string;
  transfers: boolean;
  preview?: boolean;
}) {
  const { t } = useI18n();
  const [ask, dialog] = useConfirm();
  const [listing, setListing] = useState<SftpListing | null>(null);
  const [path, setPath] = useState("~");
  const [edit, setEdit] = useState<Edit | null>(null);
  const { busy, error, run, read, setError } = useGuardedRun();
  // Where downloads go and which local files an upload sends (absolute paths, one a line).
  const [localDir, setLocalDir] = useState("");
  const [uploads, setUploads] = useState("");
  const [preview, setPreview] = useState<{ name: string; url: string } | null>(null);
  const [dropping, setDropping] = useState(false);

  const open = useCallback(
    async (target: string) => {
      await run(async () => {
        const l = await sftpListDir(hostId, target);
        setListing(l);
        setPath(l.cwd);
      });
    },
    [hostId, run],
  );

  useEffect(() => {
    void open("~");
  }, [open]);

  const act = async (work: () => Promise<unknown>) => {
    const done = await run(async () => {
      await work();
      return true;
    });
    if (!done) return;
    setEdit(null);
    if (listing) await open(listing.cwd);
  };

  const submitEdit = (e: FormEvent) => {
    e.preventDefault();
    if (!edit || !listing) return;
    if (edit.kind === "mkdir") void act(() => sftpMakeDir(hostId, listing.cwd, edit.value));
    else if (edit.kind === "rename") void act(() => sftpRename(hostId, edit.path, edit.value));
    else void act(() => sftpChmod(hostId, edit.path, edit.value));
  };

  const showPreview = async (entry: SftpEntry) => {
    setError(null);
    await read(async () => setPreview({ name: entry.name, url: await readRemoteFileAsDataUrl(hostId, entry.path) }));
  };

  // Files dragged in from the desktop are uploaded into the folder on show.
  const dropTarget = transfers && listing !== null;
  const onDragOver = (e: DragEvent<HTMLDivElement>) => {
    if (!dropTarget) return;
    e.preventDefault();
    setDropping(true);
  };
  const onDrop = (e: DragEvent<HTMLDivElement>) => {
    if (!dropTarget || !listing) return;
    e.preventDefault();
    setDropping(false);
    const paths = droppedLocalPaths(e.dataTransfer?.getData("text/uri-list") ?? "");
    if (paths.length === 0) {
      setError(t("remote.transfers.dropNoPaths"));
      return;
    }
    void act(() => sftpUpload(hostId, paths, listing.cwd));
  };

  const remove = async (entry: SftpEntry) => {
    if (await ask(t("remote.files.removeAsk", { name: entry.name }), t("remote.files.remove"))) {
      await act(() => sftpRemoveFile(hostId, entry.path));
    }
  };

  return (
    <div
      className={dropping ? "remote-files dropping" : "remote-files"}
      role="group"
      aria-label={t("remote.files.title")}
      data-testid={`remote-files-${alias}`}
      onDragOver={onDragOver}
      onDragLeave={() => setDropping(false)}
      onDrop={onDrop}
    >
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void open(path);
        }}
      >
        <input aria-label={t("remote.files.path")} value={path} onChange={(e) => setPath(e.target.value)} />{" "}
        <Button type="submit" disabled={busy}>
          {t("remote.files.go")}
        </Button>{" "}
        <Button disabled={busy || !listing?.parent} onClick={() => listing?.parent && void open(listing.parent)}>
          {t("remote.files.up")}
        </Button>{" "}
        <Button disabled={busy || !listing} onClick={() => setEdit({ path: null, kind: "mkdir", value: "" })}>
          {t("remote.files.mkdir")}
        </Button>
      </form>
      {transfers && listing && (
        <div className="remote-files-transfer">
          <input
            aria-label={t("remote.transfers.localDir")}
            placeholder={t("remote.transfers.localDir")}
            value={localDir}
            onChange={(e) => setLocalDir(e.target.value)}
          />{" "}
          <textarea
            aria-label={t("remote.transfers.localFiles")}
            placeholder={t("remote.transfers.localFiles")}
            rows={1}
            value={uploads}
            onChange={(e) => setUploads(e.target.value)}
          />{" "}
          <Button
            disabled={busy || uploads.trim() === ""}
            onClick={() =>
              void act(() =>
                sftpUpload(
                  hostId,
                  uploads.split("\n").map((l) => l.trim()).filter((l) => l !== ""),
                  listing.cwd,
                ),
              )
            }
          >
            {t("remote.transfers.upload")}
          </Button>
          <p className="muted" data-testid="remote-files-drop-hint">
            {t("remote.transfers.dropHint")}
          </p>
        </div>
      )}
      {preview && (
        <figure className="remote-files-preview" data-testid="remote-files-preview">
          <img src={preview.url} alt={preview.name} />
          <figcaption>
            {preview.name} <Button onClick={() => setPreview(null)}>{t("remote.files.closePreview")}</Button>
          </figcaption>
        </figure>
      )}
      {edit && (
        <form onSubmit={submitEdit} data-testid="remote-files-edit">
          <input
            aria-label={t(`remote.files.${edit.kind}`)}
            autoFocus
            value={edit.value}
            onChange={(e) => setEdit({ ...edit, value: e.target.value } as Edit)}
          />{" "}
          <Button type="submit" variant="primary" disabled={busy}>
            {t(`remote.files.${edit.kind}`)}
          </Button>{" "}
          <Button onClick={() => setEdit(null)}>{t("remote.cancel")}</Button>
        </form>
      )}
      {error && (
        <p className="form-error" role="alert">
          {error}
        </p>
      )}
      {listing && (
        <table className="record-table">
          <tbody>
            {listing.entries.map((entry) => (
              <tr key={entry.path} data-testid={`remote-file-${entry.name}`}>
                <td className="mono">{entry.permissions ?? ""}</td>
                <td>
                  {entry.isDir ? (
                    <button type="button" className="link" onClick={() => void open(entry.path)}>
                      {entry.name}/
                    </button>
                  ) : (
                    entry.name
                  )}
                </td>
                <td className="mono">{entry.isDir ? "" : entry.size}</td>
                <td>
                  <Button disabled={busy} onClick={() => setEdit({ path: entry.path, kind: "rename", value: entry.name })}>
                    {t("remote.files.rename")}
                  </Button>{" "}
                  <Button disabled={busy} onClick={() => setEdit({ path: entry.path, kind: "chmod", value: "" })}>
                    {t("remote.files.chmod")}
                  </Button>{" "}
                  {transfers && !entry.isDir && (
                    <Button
                      disabled={busy || localDir.trim() === ""}
                      onClick={() => void act(() => sftpDownload(hostId, entry.path, localDir.trim()))}
                    >
                      {t("remote.transfers.download")}
                    </Button>
                  )}{" "}
                  {previewOffered && !entry.isDir && isImage({ ext: extensionOf(entry.name) }) && (
                    <Button disabled={busy} onClick={() => void showPreview(entry)}>
                      {t("remote.files.preview")}
                    </Button>
                  )}{" "}
                  {!entry.isDir && (
                    <Button variant="danger" disabled={busy} onClick={() => void remove(entry)}>
                      {t("remote.files.remove")}
                    </Button>
                  )}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {dialog}
    </div>
  );
}
