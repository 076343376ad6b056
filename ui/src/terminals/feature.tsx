// This folder's views on the rail; tools/gen_ui_features.py lists this file in
// main/features.generated.ts, and its texts come from texts.zh.ts and texts.en.ts.
import { SquareTerminal } from "lucide-react";
import type { FeatureView } from "../main/views";
import { TerminalPanel } from "./TerminalPanel";

function TerminalsView() {
  return <TerminalPanel variant="full" />;
}

// The terminal tabs themselves; the shell docks their panel under every
// view anyway, so the view is in the first chunk.
export const views: readonly FeatureView[] = [
  {
    id: "terminals",
    titleKey: "view.terminals.title",
    descriptionKey: "view.terminals.description",
    icon: SquareTerminal,
    component: TerminalsView,
    capability: ["pty_spawn"],
    hostsTerminals: true,
    group: "work",
    railOrder: 20,
    listOrder: 20,
  },
];
