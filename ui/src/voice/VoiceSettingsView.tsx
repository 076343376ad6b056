import { useCallback, useEffect, useState } from "react";
import {
  asrConfig,
  polishConfig,
  saveAsrConfig,
  savePolishConfig,
  saveVoiceShortcuts,
  testAsrConnection,
  testPolishConnection,
  voiceShortcuts,
  voiceSkills,
  type AsrConfig,
  type VoicePolishConfig,
  type VoiceShortcutConfig,
  type VoiceSkill,
} from "../api/voice";
import { Button, Field, FormActions, FormError, FormNotice, FormSection } from "../components/form";
import { useGuardedRun } from "../errors/errorText";
import { useI18n, type MessageKey, type Translate } from "../i18n";
import { VoiceHistoryList } from "./VoiceHistory";

const splitList = (text: string) =>
  text
    .split(",")
    .map((s) => s.trim())
    .filter((s) => s !== "");

/** The Voice page of Settings: the speech service, the shortcuts, the polish service and the history. */
export function VoiceSettingsView() {
  const { t } = useI18n();
  const [asr, setAsr] = useState<AsrConfig | null>(null);
  const [polish, setPolish] = useState<VoicePolishConfig | null>(null);
  const [skills, setSkills] = useState<VoiceSkill[]>([]);
  const [keys, setKeys] = useState<Record<keyof VoiceShortcutConfig, string> | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const { error, run: guard } = useGuardedRun();

  const run = useCallback(
    async (work: () => Promise<string | null>) => {
      setNotice(null);
      await guard(async () => setNotice(await work()));
    },
    [guard],
  );
  useEffect(() => {
    void run(async () => {
      const [a, p, s, k] = await Promise.all([asrConfig(), polishConfig(), voiceSkills(), voiceShortcuts()]);
      setAsr(a);
      setPolish(p);
      setSkills(s);
      setKeys({ normal: k.normal.join(", "), assistant: k.assistant.join(", "), history: k.history.join(", ") });
      return null;
    });
  }, [run]);

  const text = <T extends object>(value: T, set: (v: T) => void, key: keyof T, id: string, label: string, type = "text") => (
    <Field id={id} label={label}>
      <input
        id={id}
        data-testid={id}
        type={type}
        value={String(value[key])}
        onChange={(e) => set({ ...value, [key]: e.target.value })}
      />
    </Field>
  );

  const check = <T extends { enabled: boolean }>(value: T, set: (v: T) => void, id: string, label: string) => (
    <Field id={id} label={label} inline>
      <input id={id} data-testid={id} type="checkbox" checked={value.enabled} onChange={(e) => set({ ...value, enabled: e.target.checked })} />
    </Field>
  );

  return (
    <div className="voice-view config-view" data-testid="voice-view">
      <h1>{t("view.voice.title")}</h1>
      <FormError text={error} testId="voice-error" />
      <FormNotice text={notice} />
      {asr && (
        <FormSection id="voice-asr" title={t("voice.asr")}>
          {check(asr, setAsr, "voice-asr-enabled", t("voice.enabled"))}
          {text(asr, setAsr, "apiKey", "voice-asr-key", t("voice.apiKey"), "password")}
          {text(asr, setAsr, "model", "voice-asr-model", t("voice.model"))}
          <Field id="voice-asr-region" label={t("voice.region")}>
            <select
              id="voice-asr-region"
              data-testid="voice-asr-region"
              value={asr.region}
              onChange={(e) => setAsr({ ...asr, region: e.target.value })}
            >
              <option value="beijing">{t("voice.region.beijing")}</option>
              <option value="singapore">{t("voice.region.singapore")}</option>
            </select>
          </Field>
          <FormActions>
            <Button variant="primary" data-testid="voice-asr-save" onClick={() => run(async () => (await saveAsrConfig(asr), t("voice.saved")))}>
              {t("voice.save")}
            </Button>
            <Button data-testid="voice-asr-test" onClick={() => run(async () => (await testAsrConnection(asr), t("voice.testOk")))}>
              {t("voice.test")}
            </Button>
          </FormActions>
        </FormSection>
      )}
      {keys && (
        <FormSection id="voice-shortcuts" title={t("voice.shortcuts")} description={t("voice.shortcuts.help")}>
          {(["normal", "assistant", "history"] as const).map((kind) => (
            <Field key={kind} id={`voice-shortcut-${kind}`} label={t(`voice.shortcuts.${kind}`)}>
              <input
                id={`voice-shortcut-${kind}`}
                data-testid={`voice-shortcut-${kind}`}
                value={keys[kind]}
                onChange={(e) => setKeys({ ...keys, [kind]: e.target.value })}
              />
            </Field>
          ))}
          <FormActions>
            <Button
              variant="primary"
              data-testid="voice-shortcuts-save"
              onClick={() =>
                run(async () => {
                  const warnings = await saveVoiceShortcuts({
                    normal: splitList(keys.normal),
                    assistant: splitList(keys.assistant),
                    history: splitList(keys.history),
                  });
                  return warnings.length === 0 ? t("voice.saved") : warnings.join("\n");
                })
              }
            >
              {t("voice.save")}
            </Button>
          </FormActions>
        </FormSection>
      )}
      {polish && (
        <FormSection id="voice-polish" title={t("voice.polish")}>
          {check(polish, setPolish, "voice-polish-enabled", t("voice.polish.enabled"))}
          {text(polish, setPolish, "baseUrl", "voice-polish-url", t("voice.baseUrl"))}
          {text(polish, setPolish, "apiKey", "voice-polish-key", t("voice.apiKey"), "password")}
          {text(polish, setPolish, "model", "voice-polish-model", t("voice.model"))}
          <Field id="voice-polish-skill" label={t("voice.skill")}>
            <select
              id="voice-polish-skill"
              data-testid="voice-polish-skill"
              value={polish.skillId}
              onChange={(e) => setPolish({ ...polish, skillId: e.target.value })}
            >
              {skills.map((s) => (
                <option key={s.id} value={s.id} title={skillText(s, "description", t)}>
                  {skillText(s, "name", t)}
                </option>
              ))}
            </select>
          </Field>
          <Field id="voice-polish-memory" label={t("voice.userMemory")}>
            <textarea
              id="voice-polish-memory"
              data-testid="voice-polish-memory"
              value={polish.userMemory}
              onChange={(e) => setPolish({ ...polish, userMemory: e.target.value })}
            />
          </Field>
          <FormActions>
            <Button variant="primary" data-testid="voice-polish-save" onClick={() => run(async () => (await savePolishConfig(polish), t("voice.saved")))}>
              {t("voice.save")}
            </Button>
            <Button data-testid="voice-polish-test" onClick={() => run(async () => (await testPolishConnection(polish), t("voice.testOk")))}>
              {t("voice.test")}
            </Button>
          </FormActions>
        </FormSection>
      )}
      <FormSection id="voice-history" title={t("voice.history")}>
        <VoiceHistoryList />
      </FormSection>
    </div>
  );
}

/** The program's own skills are worded from their id in the interface's language; the person's own as written. */
const BUILTIN_SKILLS = new Set(["default", "formal", "translate-en", "reply"]);
function skillText(skill: { id: string; name: string; description: string; builtin: boolean }, part: "name" | "description", t: Translate): string {
  if (!skill.builtin || !BUILTIN_SKILLS.has(skill.id)) return part === "name" ? skill.name : skill.description;
  return t((part === "name" ? `voice.skill.${skill.id}` : `voice.skill.${skill.id}.description`) as MessageKey);
}
