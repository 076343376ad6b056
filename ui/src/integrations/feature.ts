// This folder's views on the rail; tools/gen_ui_features.py lists this file in
// main/features.generated.ts, and its texts come from texts.zh.ts and texts.en.ts.
import { Link2 } from "lucide-react";
import { lazyView } from "../main/lazyView";
import type { FeatureView } from "../main/views";

// Fetched when first shown.
export const views: readonly FeatureView[] = [
  {
    id: "integrations",
    titleKey: "view.integrations.title",
    descriptionKey: "view.integrations.description",
    icon: Link2,
    component: lazyView(() => import("./IntegrationsView").then((m) => m.IntegrationsView)),
    capability: ["integration_status"],
    group: "configure",
    railOrder: 50,
    listOrder: 110,
  },
];
