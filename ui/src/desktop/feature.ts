// This folder's views on the rail; tools/gen_ui_features.py lists this file in
// main/features.generated.ts, and its texts come from texts.zh.ts and texts.en.ts.
import { MemoryStick } from "lucide-react";
import { lazyView } from "../main/lazyView";
import type { FeatureView } from "../main/views";

// Fetched when first shown.
export const views: readonly FeatureView[] = [
  {
    id: "memory",
    titleKey: "view.memory.title",
    descriptionKey: "view.memory.description",
    icon: MemoryStick,
    component: lazyView(() => import("./MemoryView").then((m) => m.MemoryView)),
    capability: ["get_memory_info", "list_reclaim_candidates"],
    group: "program",
    railOrder: 10,
    listOrder: 270,
  },
];
