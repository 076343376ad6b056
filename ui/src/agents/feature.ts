// This folder's views on the rail; tools/gen_ui_features.py lists this file in
// main/features.generated.ts, and its texts come from texts.zh.ts and texts.en.ts.
import { Bot } from "lucide-react";
import { lazyView } from "../main/lazyView";
import type { FeatureView } from "../main/views";

// Fetched when first shown.
export const views: readonly FeatureView[] = [
  {
    id: "agents",
    titleKey: "view.agents.title",
    descriptionKey: "view.agents.description",
    icon: Bot,
    component: lazyView(() => import("./AgentsView").then((m) => m.AgentsView)),
    capability: ["detect_all_tools_cached"],
    group: "agents",
    railOrder: 10,
    listOrder: 30,
  },
];
