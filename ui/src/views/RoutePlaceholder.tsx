import { useI18n } from "../i18n";
import type { RouteView } from "../routing/routes";

/** What a secondary window shows until its view is built. */
export function RoutePlaceholder({ view }: { view: Exclude<RouteView, "main"> }) {
  const { t } = useI18n();
  return (
    <section className="route-placeholder" data-testid={`route-${view}`}>
      <h1>{t(`route.${view}`)}</h1>
      <p>{t("route.notAvailable")}</p>
    </section>
  );
}
