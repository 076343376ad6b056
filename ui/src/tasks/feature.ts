// This folder's views on the rail; tools/gen_ui_features.py lists this file in
// main/features.generated.ts, and its texts come from texts.zh.ts and texts.en.ts.
import { ListChecks } from "lucide-react";
import { TASK_COMMANDS } from "./api";
import { lazyView } from "../main/lazyView";
import type { FeatureView } from "../main/views";

// Fetched when first shown.
export const views: readonly FeatureView[] = [
  {
    id: "tasks",
    titleKey: "view.tasks.title",
    descriptionKey: "view.tasks.description",
    icon: ListChecks,
    component: lazyView(() => import("./TasksView").then((m) => m.TasksView)),
    capability: TASK_COMMANDS,
    group: "work",
    railOrder: 30,
    listOrder: 210,
  },
];
