// This folder's views on the rail; tools/gen_ui_features.py lists this file in
// main/features.generated.ts, and its texts come from texts.zh.ts and texts.en.ts.
import { FileCog } from "lucide-react";
import { CLAUDE_SETTINGS_COMMANDS } from "../api/claudeChat";
import { lazyView } from "../main/lazyView";
import type { FeatureView } from "../main/views";

// Fetched when first shown.
export const views: readonly FeatureView[] = [
  {
    id: "claudeSettings",
    titleKey: "view.claudeSettings.title",
    descriptionKey: "view.claudeSettings.description",
    icon: FileCog,
    component: lazyView(() => import("./ClaudeSettingsView").then((m) => m.ClaudeSettingsView)),
    capability: CLAUDE_SETTINGS_COMMANDS,
    group: "configure",
    railOrder: 10,
    listOrder: 80,
  },
];
