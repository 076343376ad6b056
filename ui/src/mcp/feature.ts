// This folder's views on the rail; tools/gen_ui_features.py lists this file in
// main/features.generated.ts, and its texts come from texts.zh.ts and texts.en.ts.
import { Plug } from "lucide-react";
import { lazyView } from "../main/lazyView";
import type { FeatureView } from "../main/views";

// Fetched when first shown.
export const views: readonly FeatureView[] = [
  {
    id: "mcp",
    titleKey: "view.mcp.title",
    descriptionKey: "view.mcp.description",
    icon: Plug,
    component: lazyView(() => import("./McpView").then((m) => m.McpView)),
    capability: ["list_mcp_servers", "list_mcp_tokens"],
    group: "configure",
    railOrder: 40,
    listOrder: 100,
  },
];
