// This folder's views on the rail; tools/gen_ui_features.py lists this file in
// main/features.generated.ts, and its texts come from texts.zh.ts and texts.en.ts.
import { Globe } from "lucide-react";
import { BROWSER_COMMANDS } from "../api/browser";
import { lazyView } from "../main/lazyView";
import type { FeatureView } from "../main/views";

// Fetched when first shown.
export const views: readonly FeatureView[] = [
  {
    id: "browser",
    titleKey: "view.browser.title",
    descriptionKey: "view.browser.description",
    icon: Globe,
    component: lazyView(() => import("./BrowserView").then((m) => m.BrowserView)),
    capability: BROWSER_COMMANDS,
    group: "work",
    railOrder: 90,
    listOrder: 240,
  },
];
