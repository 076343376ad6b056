// This folder's views on the rail; tools/gen_ui_features.py lists this file in
// main/features.generated.ts, and its texts come from texts.zh.ts and texts.en.ts.
import { NotebookPen } from "lucide-react";
import { MEMORY_COMMANDS } from "./api";
import { lazyView } from "../main/lazyView";
import type { FeatureView } from "../main/views";

// Fetched when first shown.
export const views: readonly FeatureView[] = [
  {
    id: "memories",
    titleKey: "view.memories.title",
    descriptionKey: "view.memories.description",
    icon: NotebookPen,
    component: lazyView(() => import("./MemoriesView").then((m) => m.MemoriesView)),
    capability: MEMORY_COMMANDS,
    group: "work",
    railOrder: 40,
    listOrder: 220,
  },
];
