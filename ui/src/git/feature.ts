// This folder's views on the rail; tools/gen_ui_features.py lists this file in
// main/features.generated.ts, and its texts come from texts.zh.ts and texts.en.ts.
import { GitBranch } from "lucide-react";
import { GIT_COMMANDS } from "./api";
import { lazyView } from "../main/lazyView";
import type { FeatureView } from "../main/views";

// Fetched when first shown.
export const views: readonly FeatureView[] = [
  {
    id: "git",
    titleKey: "view.git.title",
    descriptionKey: "view.git.description",
    icon: GitBranch,
    component: lazyView(() => import("./GitView").then((m) => m.GitView)),
    capability: GIT_COMMANDS,
    group: "work",
    railOrder: 70,
    listOrder: 200,
  },
];
