// This folder's views on the rail; tools/gen_ui_features.py lists this file in
// main/features.generated.ts, and its texts come from texts.zh.ts and texts.en.ts.
import { Settings } from "lucide-react";
import { lazyView } from "./lazyView";
import type { FeatureView } from "./views";

// Fetched when first shown.
export const views: readonly FeatureView[] = [
  {
    id: "settings",
    titleKey: "view.settings.title",
    descriptionKey: "view.settings.description",
    icon: Settings,
    component: lazyView(() => import("./SettingsView").then((m) => m.SettingsView)),
    group: "program",
    railOrder: 50,
    listOrder: 280,
  },
];
