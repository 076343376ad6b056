import { useState } from "react";
import { AgentChangesSettings } from "../agentChanges/AgentChanges";
import { answersAll, useCapabilities } from "../api/capabilities";
import { Field, FormSection } from "../components/form";
import { Picker } from "../components/Picker";
import { NotificationSettings } from "../desktop/NotificationSettings";
import { APPROVAL_BYPASS_COMMANDS } from "../api/approvalBypass";
import { ApprovalBypassSetting } from "../orchestration/ApprovalBypassSetting";
import { SUGGESTION_COMMANDS } from "../api/suggestions";
import { SuggestionSettings } from "../suggestions/SuggestionSettings";
import { LANGUAGES, isLanguage, useI18n } from "../i18n";
import { THEMES, applyTheme, currentTheme, isThemeId } from "../theme/themes";
import { APP_VERSION } from "../version";

export function SettingsView() {
  const { t, language, setLanguage } = useI18n();
  const [theme, setTheme] = useState(currentTheme);
  const caps = useCapabilities();
  const notifications = caps !== undefined && answersAll(caps, ["list_notifications", "test_notification"]);

  return (
    <div className="settings config-view">
      <h1>{t("view.settings.title")}</h1>
      <FormSection id="settings-appearance" title={t("settings.appearance")}>
        <div className="form-row">
          <Field id="settings-theme" label={t("settings.theme")}>
            <Picker
              id="settings-theme"
              testId="settings-theme"
              value={theme}
              options={THEMES.map((id) => ({ value: id, label: t(`theme.${id}`) }))}
              onChange={(value) => {
                if (!isThemeId(value)) return;
                applyTheme(value);
                setTheme(value);
              }}
            />
          </Field>
          <Field id="settings-language" label={t("settings.language")}>
            <Picker
              id="settings-language"
              testId="settings-language"
              value={language}
              options={LANGUAGES.map((id) => ({ value: id, label: t(`language.${id}`) }))}
              onChange={(value) => isLanguage(value) && setLanguage(value)}
            />
          </Field>
        </div>
      </FormSection>
      <AgentChangesSettings />
      {notifications && <NotificationSettings />}
      {caps !== undefined && answersAll(caps, SUGGESTION_COMMANDS) && <SuggestionSettings />}
      {caps !== undefined && answersAll(caps, APPROVAL_BYPASS_COMMANDS) && <ApprovalBypassSetting />}
      <FormSection id="settings-about" title={t("settings.about")}>
        {/* The product's name keeps its own Chinese form in every language. */}
        <p lang="zh-CN">{t("app.name")}</p>
        <p data-testid="about-version">{t("settings.version", { version: APP_VERSION })}</p>
      </FormSection>
    </div>
  );
}
