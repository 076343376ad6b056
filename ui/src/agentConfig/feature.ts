// This folder's views on the rail; tools/gen_ui_features.py lists this file in
// main/features.generated.ts, and its texts come from texts.zh.ts and texts.en.ts.
import { Wrench } from "lucide-react";
import { lazyView } from "../main/lazyView";
import type { FeatureView } from "../main/views";

// Fetched when first shown.
export const views: readonly FeatureView[] = [
  {
    id: "agentSettings",
    titleKey: "view.agentSettings.title",
    descriptionKey: "view.agentSettings.description",
    icon: Wrench,
    component: lazyView(() => import("./AgentSettingsView").then((m) => m.AgentSettingsView)),
    capability: ["list_gemini_api_profiles", "list_opencode_api_profiles", "list_pi_api_profiles"],
    group: "configure",
    railOrder: 30,
    listOrder: 90,
  },
];
