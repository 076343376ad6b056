// This folder's views on the rail; tools/gen_ui_features.py lists this file in
// main/features.generated.ts, and its texts come from texts.zh.ts and texts.en.ts.
import { SlidersHorizontal } from "lucide-react";
import { lazyView } from "../main/lazyView";
import type { FeatureView } from "../main/views";

// Fetched when first shown.
export const views: readonly FeatureView[] = [
  {
    id: "codexSettings",
    titleKey: "view.codexSettings.title",
    descriptionKey: "view.codexSettings.description",
    icon: SlidersHorizontal,
    component: lazyView(() => import("./CodexSettingsView").then((m) => m.CodexSettingsView)),
    capability: ["list_codex_api_profiles", "get_codex_auth_status", "get_codex_rate_limits", "list_codex_mcp_servers"],
    group: "configure",
    railOrder: 20,
    listOrder: 70,
  },
];
