// This folder's views on the rail; tools/gen_ui_features.py lists this file in
// main/features.generated.ts, and its texts come from texts.zh.ts and texts.en.ts.
import { RefreshCw } from "lucide-react";
import { lazyView } from "../main/lazyView";
import type { FeatureView } from "../main/views";

// Fetched when first shown.
export const views: readonly FeatureView[] = [
  {
    id: "sync",
    titleKey: "view.sync.title",
    descriptionKey: "view.sync.description",
    icon: RefreshCw,
    component: lazyView(() => import("./SyncView").then((m) => m.SyncView)),
    capability: ["get_sync_preview", "export_sync_data", "import_sync_data", "webdav_push", "webdav_pull"],
    group: "connections",
    railOrder: 30,
    listOrder: 260,
  },
];
