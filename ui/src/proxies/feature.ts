// This folder's views on the rail; tools/gen_ui_features.py lists this file in
// main/features.generated.ts, and its texts come from texts.zh.ts and texts.en.ts.
import { Network } from "lucide-react";
import { PROXY_COMMANDS } from "../api/proxies";
import { lazyView } from "../main/lazyView";
import type { FeatureView } from "../main/views";

// Fetched when first shown.
export const views: readonly FeatureView[] = [
  {
    id: "proxies",
    titleKey: "view.proxies.title",
    descriptionKey: "view.proxies.description",
    icon: Network,
    component: lazyView(() => import("./ProxiesView").then((m) => m.ProxiesView)),
    capability: PROXY_COMMANDS,
    group: "configure",
    railOrder: 70,
    listOrder: 160,
  },
];
