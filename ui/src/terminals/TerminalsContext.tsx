import { createContext, useContext, useEffect, useState, useSyncExternalStore, type ReactNode } from "react";
import { NewTerminalDialog } from "./NewTerminalDialog";
import { createXtermScreen, type ScreenFactory } from "./screen";
import { TerminalStore, type TerminalsSnapshot } from "./store";

const StoreContext = createContext<TerminalStore | null>(null);

interface TerminalsProviderProps {
  children: ReactNode;
  /** The terminal emulator; xterm.js unless a test hands in its own. */
  createScreen?: ScreenFactory;
}

/** Holds the main window's terminals for every view below it. */
export function TerminalsProvider({ children, createScreen = createXtermScreen }: TerminalsProviderProps) {
  const [store] = useState(() => new TerminalStore(createScreen));
  useEffect(() => {
    store.start();
    return () => store.stop();
  }, [store]);
  const { newTerminalOpen } = useSyncExternalStore(store.subscribe, store.getSnapshot);
  return (
    <StoreContext.Provider value={store}>
      {children}
      {newTerminalOpen && <NewTerminalDialog store={store} />}
    </StoreContext.Provider>
  );
}

export function useTerminalStore(): TerminalStore {
  const store = useContext(StoreContext);
  if (!store) throw new Error("useTerminalStore outside TerminalsProvider");
  return store;
}

export function useTerminals(): TerminalsSnapshot {
  const store = useTerminalStore();
  return useSyncExternalStore(store.subscribe, store.getSnapshot);
}

/** The terminals when the view sits under the main window's provider; null elsewhere (a view shown alone). */
export function useOptionalTerminalStore(): TerminalStore | null {
  return useContext(StoreContext);
}
