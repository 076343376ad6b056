import { useEffect, useState } from "react";
import { listen } from "../ipc/events";
import { useI18n } from "../i18n";

/** The overlay window (route /voice-overlay): listening while the shortcut is held, then recognising. */
export function VoiceOverlay() {
  const { t } = useI18n();
  const [phase, setPhase] = useState<"listening" | "working">("listening");
  useEffect(() => {
    const follow = (p: string) => setPhase(p === "start" ? "listening" : "working");
    const off = [listen<string>("voice:global-hotkey", follow), listen<string>("voice:global-assistant-hotkey", follow)];
    return () => off.forEach((u) => u());
  }, []);
  return (
    <div
      className="voice-overlay"
      data-testid="voice-overlay"
      data-phase={phase}
      style={{ margin: 8, padding: "14px 20px", borderRadius: 28, background: "rgba(20, 20, 24, 0.85)", color: "#fff", textAlign: "center" }}
    >
      {t(phase === "listening" ? "voice.listening" : "voice.working")}
    </div>
  );
}
