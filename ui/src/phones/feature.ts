// This folder's views on the rail; tools/gen_ui_features.py lists this file in
// main/features.generated.ts, and its texts come from texts.zh.ts and texts.en.ts.
import { Smartphone } from "lucide-react";
import { GATEWAY_COMMANDS } from "../api/gateway";
import { lazyView } from "../main/lazyView";
import type { FeatureView } from "../main/views";

// Fetched when first shown.
export const views: readonly FeatureView[] = [
  {
    id: "phones",
    titleKey: "view.phones.title",
    descriptionKey: "view.phones.description",
    icon: Smartphone,
    component: lazyView(() => import("./PhonesView").then((m) => m.PhonesView)),
    capability: GATEWAY_COMMANDS,
    group: "connections",
    railOrder: 20,
    listOrder: 250,
  },
];
