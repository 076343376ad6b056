// Images pasted or dropped into the window, kept as temporary files because
// the agents attach images by path.
import { call } from "./call";

/** Writes image bytes (base64) to a temporary file; answers its path. */
export function saveClipboardImage(imageBase64: string, mimeType?: string): Promise<string> {
  return call("save_clipboard_image", mimeType ? { imageBase64, mimeType } : { imageBase64 });
}

/** Deletes temporary image files this program wrote; other paths are left alone. */
export function cleanupClipboardImages(filePaths: string[]): Promise<number> {
  return call("cleanup_clipboard_images", { filePaths });
}

export type ClipboardImageResult =
  | { status: "data"; path: string }
  | { status: "busy" }
  | { status: "failed"; error: string }
  | { status: "format_unavailable" };

/** The desktop clipboard's picture as a private temporary PNG file, when it holds one. */
export function readClipboardImage(): Promise<ClipboardImageResult> {
  return call("read_clipboard_image") as Promise<ClipboardImageResult>;
}
