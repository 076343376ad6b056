// The memories folder's texts in English, with the keys of texts.zh.ts; tools/gen_ui_features.py
// joins them to the interface's table (i18n/en.ts).
import type { zh } from "./texts.zh";

export const en: Record<keyof typeof zh, string> = {
  "view.memories.title": "Project memories",
  "view.memories.description": "Lessons, decisions and session summaries of a project that new agent sessions are told about.",
  "memories.project": "Project folder",
  "memories.load": "Open",
  "memories.empty": "This project has no memories yet.",
  "memories.add": "Add memory",
  "memories.titleField": "Title",
  "memories.contentField": "Content",
  "memories.category": "Category",
  "memories.tags": "Tags",
  "memories.save": "Save",
  "memories.edit": "Edit",
  "memories.cancel": "Cancel",
  "memories.delete": "Delete",
  "memories.auto": "Auto summary",
  "memories.preview": "Show what sessions get",
  "memories.previewEmpty": "Nothing would be handed to a session.",
  "memories.source": "From session: {title}",
  "memories.generate": "Let an agent summarise a session",
  "memories.sessionId": "Session id",
  "memories.provider": "Agent",
  "memories.generateRun": "Generate",
  "memories.generating": "Generating…",
  "memories.generatedTitle": "AI summary: {id}",
};
