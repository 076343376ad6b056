// This folder's views on the rail; tools/gen_ui_features.py lists this file in
// main/features.generated.ts, and its texts come from texts.zh.ts and texts.en.ts.
import { Server } from "lucide-react";
import { REMOTE_HOST_COMMANDS } from "../api/remoteHosts";
import { lazyView } from "../main/lazyView";
import type { FeatureView } from "../main/views";

// Fetched when first shown.
export const views: readonly FeatureView[] = [
  {
    id: "remote",
    titleKey: "view.remote.title",
    descriptionKey: "view.remote.description",
    icon: Server,
    component: lazyView(() => import("./RemoteHostsView").then((m) => m.RemoteHostsView)),
    capability: REMOTE_HOST_COMMANDS,
    group: "connections",
    railOrder: 10,
    listOrder: 190,
  },
];
