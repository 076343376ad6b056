// This folder's views on the rail; tools/gen_ui_features.py lists this file in
// main/features.generated.ts, and its texts come from texts.zh.ts and texts.en.ts.
import { Files } from "lucide-react";
import { FILES_COMMANDS } from "../api/files";
import { lazyView } from "../main/lazyView";
import type { FeatureView } from "../main/views";

// Fetched when first shown.
export const views: readonly FeatureView[] = [
  {
    id: "files",
    titleKey: "view.files.title",
    descriptionKey: "view.files.description",
    icon: Files,
    component: lazyView(() => import("./FilesView").then((m) => m.FilesView)),
    capability: FILES_COMMANDS,
    group: "work",
    railOrder: 80,
    listOrder: 230,
  },
];
