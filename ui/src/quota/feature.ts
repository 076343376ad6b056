// This folder's views on the rail; tools/gen_ui_features.py lists this file in
// main/features.generated.ts, and its texts come from texts.zh.ts and texts.en.ts.
import { Gauge } from "lucide-react";
import { QUOTA_COMMANDS } from "../api/quota";
import { lazyView } from "../main/lazyView";
import type { FeatureView } from "../main/views";

// Fetched when first shown.
export const views: readonly FeatureView[] = [
  {
    id: "quota",
    titleKey: "view.quota.title",
    descriptionKey: "view.quota.description",
    icon: Gauge,
    component: lazyView(() => import("./QuotaView").then((m) => m.QuotaView)),
    capability: QUOTA_COMMANDS,
    group: "agents",
    railOrder: 40,
    listOrder: 180,
  },
];
