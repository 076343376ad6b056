// This folder's views on the rail; tools/gen_ui_features.py lists this file in
// main/features.generated.ts, and its texts come from texts.zh.ts and texts.en.ts.
import { Mic } from "lucide-react";
import { VOICE_COMMANDS } from "../api/voice";
import { lazyView } from "../main/lazyView";
import type { FeatureView } from "../main/views";

// Fetched when first shown.
export const views: readonly FeatureView[] = [
  {
    id: "voice",
    titleKey: "view.voice.title",
    descriptionKey: "view.voice.description",
    icon: Mic,
    component: lazyView(() => import("./VoiceSettingsView").then((m) => m.VoiceSettingsView)),
    capability: VOICE_COMMANDS,
    group: "program",
    railOrder: 40,
    listOrder: 150,
  },
];
