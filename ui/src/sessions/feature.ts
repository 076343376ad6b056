// This folder's views on the rail; tools/gen_ui_features.py lists this file in
// main/features.generated.ts, and its texts come from texts.zh.ts and texts.en.ts.
import { FolderKanban } from "lucide-react";
import type { FeatureView } from "../main/views";
import { SessionsView } from "./SessionsView";

// The start view: in the first chunk, shown before anything is fetched.
export const views: readonly FeatureView[] = [
  {
    id: "projects",
    titleKey: "view.projects.title",
    descriptionKey: "view.projects.description",
    icon: FolderKanban,
    component: SessionsView,
    capability: ["list_sessions"],
    group: "work",
    railOrder: 10,
    listOrder: 10,
  },
];
