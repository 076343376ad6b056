import { useState } from "react";
import { LANGUAGES, isLanguage, useI18n } from "../i18n";
import { THEMES, applyTheme, currentTheme, isThemeId } from "../theme/themes";
import { APP_VERSION } from "../version";

export function SettingsView() {
  const { t, language, setLanguage } = useI18n();
  const [theme, setTheme] = useState(currentTheme);

  return (
    <div className="settings">
      <h1>{t("view.settings.title")}</h1>
      <section aria-labelledby="settings-appearance">
        <h2 id="settings-appearance">{t("settings.appearance")}</h2>
        <div className="field">
          <label htmlFor="settings-theme">{t("settings.theme")}</label>
          <select
            id="settings-theme"
            data-testid="settings-theme"
            value={theme}
            onChange={(e) => {
              if (!isThemeId(e.target.value)) return;
              applyTheme(e.target.value);
              setTheme(e.target.value);
            }}
          >
            {THEMES.map((id) => (
              <option key={id} value={id}>
                {t(`theme.${id}`)}
              </option>
            ))}
          </select>
        </div>
        <div className="field">
          <label htmlFor="settings-language">{t("settings.language")}</label>
          <select
            id="settings-language"
            data-testid="settings-language"
            value={language}
            onChange={(e) => isLanguage(e.target.value) && setLanguage(e.target.value)}
          >
            {LANGUAGES.map((id) => (
              <option key={id} value={id}>
                {t(`language.${id}`)}
              </option>
            ))}
          </select>
        </div>
      </section>
      <section aria-labelledby="settings-about">
        <h2 id="settings-about">{t("settings.about")}</h2>
        <p>{t("app.name")}</p>
        <p data-testid="about-version">{t("settings.version", { version: APP_VERSION })}</p>
      </section>
    </div>
  );
}
