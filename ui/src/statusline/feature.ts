// This folder's views on the rail; tools/gen_ui_features.py lists this file in
// main/features.generated.ts, and its texts come from texts.zh.ts and texts.en.ts.
import { PanelBottom } from "lucide-react";
import { STATUSLINE_COMMANDS } from "./api";
import { lazyView } from "../main/lazyView";
import type { FeatureView } from "../main/views";

// Fetched when first shown.
export const views: readonly FeatureView[] = [
  {
    id: "statusline",
    titleKey: "view.statusline.title",
    descriptionKey: "view.statusline.description",
    icon: PanelBottom,
    component: lazyView(() => import("./StatusLineView").then((m) => m.StatusLineView)),
    capability: STATUSLINE_COMMANDS,
    group: "configure",
    railOrder: 60,
    listOrder: 120,
  },
];
