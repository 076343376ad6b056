// This folder's views on the rail; tools/gen_ui_features.py lists this file in
// main/features.generated.ts, and its texts come from texts.zh.ts and texts.en.ts.
import { MessageSquareCode } from "lucide-react";
import { lazyView } from "../main/lazyView";
import type { FeatureView } from "../main/views";

// Fetched when first shown.
export const views: readonly FeatureView[] = [
  {
    id: "codex",
    titleKey: "view.codex.title",
    descriptionKey: "view.codex.description",
    icon: MessageSquareCode,
    component: lazyView(() => import("./CodexChatView").then((m) => m.CodexChatView)),
    capability: ["codex_thread_start", "codex_thread_send", "codex_approval_decide"],
    group: "work",
    railOrder: 60,
    listOrder: 50,
  },
];
