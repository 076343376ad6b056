// This folder's views on the rail; tools/gen_ui_features.py lists this file in
// main/features.generated.ts, and its texts come from texts.zh.ts and texts.en.ts.
import { Cat } from "lucide-react";
import { PET_COMMANDS } from "./api";
import { lazyView } from "../main/lazyView";
import type { FeatureView } from "../main/views";

// Fetched when first shown.
export const views: readonly FeatureView[] = [
  {
    id: "pet",
    titleKey: "view.pet.title",
    descriptionKey: "view.pet.description",
    icon: Cat,
    component: lazyView(() => import("./PetSettingsView").then((m) => m.PetSettingsView)),
    capability: PET_COMMANDS,
    group: "program",
    railOrder: 30,
    listOrder: 140,
  },
];
