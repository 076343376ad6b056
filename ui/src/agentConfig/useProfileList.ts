import { useCallback, useState } from "react";
import type { AgentProfile } from "./api";
import { useErrorText } from "../errors/errorText";
import { useI18n } from "../i18n";
import { useConfirm } from "../main/useConfirm";

/** What a tab's profile list needs of its agent's commands. */
export interface ProfileListApi {
  list: () => Promise<AgentProfile[]>;
  remove: (id: string) => Promise<unknown>;
}

/**
 * One agent tab's profiles and its error line. `act` clears the error and
 * reloads after a change succeeds, so the list never shows a stale state;
 * `reload` counts loads so the status line can follow them. The caller loads
 * first (its effect) and renders `confirmDialog`.
 */
export function useProfileList(api: ProfileListApi) {
  const { t } = useI18n();
  const errorText = useErrorText();
  const [confirm, confirmDialog] = useConfirm();
  const [profiles, setProfiles] = useState<AgentProfile[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [reload, setReload] = useState(0);
  const fail = useCallback((e: unknown) => setError(errorText(e)), [errorText]);

  const load = useCallback(() => {
    api.list().then(setProfiles).catch(fail);
    setReload((n) => n + 1);
  }, [api, fail]);

  const act = <R,>(p: Promise<R>, after?: (r: R) => void) =>
    p
      .then((r) => {
        setError(null);
        after?.(r);
        load();
      })
      .catch(fail);

  const remove = async (p: AgentProfile) => {
    if (await confirm(t("agentConfig.confirmDelete", { name: p.name }), t("agentConfig.delete"))) void act(api.remove(p.id));
  };

  return { profiles, error, reload, fail, load, act, remove, confirmDialog };
}
