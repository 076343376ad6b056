// This folder's views on the rail; tools/gen_ui_features.py lists this file in
// main/features.generated.ts, and its texts come from texts.zh.ts and texts.en.ts.
import { Download } from "lucide-react";
import { UPDATE_COMMANDS } from "./api";
import { lazyView } from "../main/lazyView";
import type { FeatureView } from "../main/views";

// Fetched when first shown.
export const views: readonly FeatureView[] = [
  {
    id: "updates",
    titleKey: "view.updates.title",
    descriptionKey: "view.updates.description",
    icon: Download,
    component: lazyView(() => import("./UpdatesView").then((m) => m.UpdatesView)),
    capability: UPDATE_COMMANDS,
    group: "program",
    railOrder: 20,
    listOrder: 130,
  },
];
