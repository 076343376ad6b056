// This folder's views on the rail; tools/gen_ui_features.py lists this file in
// main/features.generated.ts, and its texts come from texts.zh.ts and texts.en.ts.
import { MessagesSquare } from "lucide-react";
import { CHAT_COMMANDS } from "../api/claudeChat";
import { lazyView } from "../main/lazyView";
import type { FeatureView } from "../main/views";

// Fetched when first shown.
export const views: readonly FeatureView[] = [
  {
    id: "chat",
    titleKey: "view.chat.title",
    descriptionKey: "view.chat.description",
    icon: MessagesSquare,
    component: lazyView(() => import("./ChatView").then((m) => m.ChatView)),
    capability: CHAT_COMMANDS,
    group: "work",
    railOrder: 50,
    listOrder: 40,
  },
];
