// This folder's views on the rail; tools/gen_ui_features.py lists this file in
// main/features.generated.ts, and its texts come from texts.zh.ts and texts.en.ts.
import { Gauge } from "lucide-react";
import { USAGE_COMMANDS } from "../api/usage";
import { lazyView } from "../main/lazyView";
import type { FeatureView } from "../main/views";

// Fetched when first shown.
export const views: readonly FeatureView[] = [
  {
    id: "usage",
    titleKey: "view.usage.title",
    descriptionKey: "view.usage.description",
    icon: Gauge,
    component: lazyView(() => import("./UsageView").then((m) => m.UsageView)),
    capability: USAGE_COMMANDS,
    group: "agents",
    railOrder: 30,
    listOrder: 170,
  },
];
