// The main window's one orchestrator, alive as long as the window.
import { useEffect, useState } from "react";
import { useErrorText } from "../errors/errorText";
import type { TerminalStore } from "../terminals/store";
import { Orchestrator } from "./orchestrator";

export function useOrchestrator(terminals: TerminalStore, onError: (text: string) => void): Orchestrator {
  const errorText = useErrorText();
  const [orchestrator] = useState(() => new Orchestrator(terminals, { onError: (e) => onError(errorText(e)) }));
  useEffect(() => {
    orchestrator.start();
    return () => orchestrator.stop();
  }, [orchestrator]);
  return orchestrator;
}
