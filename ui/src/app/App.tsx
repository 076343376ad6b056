import { useEffect, useState } from "react";
import { useHashRoute } from "../routing/useHashRoute";
import { MainView } from "../main/MainView";
import { PetUltimate, PetWindow } from "../pet/PetWindow";
import { BrowserFrame } from "../browser/BrowserFrame";
import { PreviewWindow } from "../browser/PreviewWindow";
import { TabMenu } from "../browser/TabMenu";
import { RoutePlaceholder } from "../views/RoutePlaceholder";
import { VoiceHistoryWindow } from "../voice/VoiceHistory";
import { VoiceOverlay } from "../voice/VoiceOverlay";

export function App() {
  const route = useHashRoute();
  const [mounted, setMounted] = useState(false);
  useEffect(() => setMounted(true), []);
  return (
    <div className="app-root" data-testid={mounted ? "app-ready" : undefined}>
      {route.view === "main" ? (
        <MainView />
      ) : route.view === "desktop-pet" ? (
        <PetWindow />
      ) : route.view === "pet-ultimate" ? (
        <PetUltimate />
      ) : route.view === "extframe" ? (
        <BrowserFrame />
      ) : route.view === "extmenu" ? (
        <TabMenu />
      ) : route.view === "preview" ? (
        <PreviewWindow url={route.query.get("url") ?? ""} />
      ) : route.view === "voice-history" ? (
        <VoiceHistoryWindow />
      ) : route.view === "voice-overlay" ? (
        <VoiceOverlay />
      ) : (
        <RoutePlaceholder view={route.view} />
      )}
    </div>
  );
}
