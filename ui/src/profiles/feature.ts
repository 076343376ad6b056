// This folder's views on the rail; tools/gen_ui_features.py lists this file in
// main/features.generated.ts, and its texts come from texts.zh.ts and texts.en.ts.
import { UserRound } from "lucide-react";
import { lazyView } from "../main/lazyView";
import type { FeatureView } from "../main/views";

// Fetched when first shown.
export const views: readonly FeatureView[] = [
  {
    id: "profiles",
    titleKey: "view.profiles.title",
    descriptionKey: "view.profiles.description",
    icon: UserRound,
    component: lazyView(() => import("./ProfilesView").then((m) => m.ProfilesView)),
    capability: ["list_api_profiles_in_workspace", "switch_api_profile", "test_api_profile"],
    group: "agents",
    railOrder: 20,
    listOrder: 60,
  },
];
