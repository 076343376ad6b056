import { useState } from "react";
import { AgentChangesSettings } from "../agentChanges/AgentChanges";
import { answersAll, useCapabilities } from "../api/capabilities";
import { Picker } from "../components/Picker";
import { NotificationSettings } from "../desktop/NotificationSettings";
import { LANGUAGES, isLanguage, useI18n } from "../i18n";
import { THEMES, applyTheme, currentTheme, isThemeId } from "../theme/themes";
import { APP_VERSION } from "../version";

export function SettingsView() {
  const { t, language, setLanguage } = useI18n();
  const [theme, setTheme] = useState(currentTheme);
  const caps = useCapabilities();
  const notifications = caps !== undefined && answersAll(caps, ["list_notifications", "test_notification"]);

  return (
    <div className="settings">
      <h1>{t("view.settings.title")}</h1>
      <section aria-labelledby="settings-appearance">
        <h2 id="settings-appearance">{t("settings.appearance")}</h2>
        <div className="field">
          <label htmlFor="settings-theme">{t("settings.theme")}</label>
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
        </div>
        <div className="field">
          <label htmlFor="settings-language">{t("settings.language")}</label>
          <Picker
            id="settings-language"
            testId="settings-language"
            value={language}
            options={LANGUAGES.map((id) => ({ value: id, label: t(`language.${id}`) }))}
            onChange={(value) => isLanguage(value) && setLanguage(value)}
          />
        </div>
      </section>
      <AgentChangesSettings />
      {notifications && <NotificationSettings />}
      <section aria-labelledby="settings-about">
        <h2 id="settings-about">{t("settings.about")}</h2>
        <p>{t("app.name")}</p>
        <p data-testid="about-version">{t("settings.version", { version: APP_VERSION })}</p>
      </section>
    </div>
  );
}
