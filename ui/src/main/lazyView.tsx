// A view whose code is fetched the first time it is shown. The window's first
// picture needs only the shell and the start view; every other view is its
// own chunk, so the page parses (and keeps in memory) only what the person
// opens. A chunk that fails to arrive says so in words and can be asked for
// again; React's own lazy() would keep the failure for the page's lifetime.
import { useEffect, useState, type ComponentType, type FunctionComponent } from "react";
import { useI18n } from "../i18n";

export type LazyView = FunctionComponent & {
  /** Fetches the view's code (once; again after a failure) and gives its component. */
  readonly load: () => Promise<ComponentType>;
};

/**
 * Code fetched on first use: `load` fetches it once and keeps it (a failure is
 * not kept, so the next call asks again); `current` is what has arrived.
 */
export function loadOnce<T>(fetchCode: () => Promise<T>): { load: () => Promise<T>; current: () => T | undefined } {
  let loaded: T | undefined;
  let pending: Promise<T> | undefined;
  const load = () =>
    (pending ??= fetchCode().then(
      (value) => (loaded = value),
      (e: unknown) => {
        pending = undefined;
        throw e;
      },
    ));
  return { load, current: () => loaded };
}

export function lazyView(fetchCode: () => Promise<ComponentType>): LazyView {
  const { load, current } = loadOnce(fetchCode);

  function LazyViewLoader() {
    const { t } = useI18n();
    const [attempt, setAttempt] = useState(0);
    const [failure, setFailure] = useState<unknown>(undefined);
    const [, setArrived] = useState(false);
    useEffect(() => {
      if (current()) return;
      let live = true;
      load().then(
        () => {
          if (live) setArrived(true);
        },
        (e: unknown) => {
          console.error("[ui] a view's code did not load", e);
          if (live) setFailure(e ?? new Error("the view's code did not load"));
        },
      );
      return () => {
        live = false;
      };
    }, [attempt]);
    const View = current();
    if (View) return <View />;
    if (failure !== undefined)
      return (
        <div role="alert" className="view-load-failed" data-testid="view-load-failed">
          <p className="error">{t("view.loadFailed")}</p>
          <button
            type="button"
            onClick={() => {
              setFailure(undefined);
              setAttempt((n) => n + 1);
            }}
          >
            {t("view.loadAgain")}
          </button>
        </div>
      );
    return (
      <p className="muted" data-testid="view-loading">
        {t("view.loading")}
      </p>
    );
  }
  return Object.assign(LazyViewLoader, { load });
}
