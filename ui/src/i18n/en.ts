import { featureTextsEn } from "./features.en.generated";
import type { MessageKey } from "./zh";

// The window's own texts; each folder's are in its texts.en.ts, joined here
// through the generated index.
export const en: Record<MessageKey, string> = {
  ...featureTextsEn,
  "app.name": "岚序 Brinvel",

  "titlebar.minimize": "Minimize",
  "titlebar.maximize": "Maximize or restore",
  "titlebar.close": "Close",

  "rail.label": "Views",
  "view.notAvailable": "This view is not available yet in this build.",
  "view.notBuilt": "Later",
  "view.loading": "Loading…",
  "view.loadFailed": "This view could not be loaded.",
  "view.loadAgain": "Load again",

  "dialog.confirm": "OK",
  "dialog.confirmTitle": "Please confirm",
  "dialog.cancel": "Cancel",

  "settings.appearance": "Appearance",
  "settings.theme": "Theme",
  "settings.language": "Interface language",
  "settings.about": "About",
  "settings.version": "Version {version}",

  "theme.deep-space": "Deep space",
  "theme.cyberpunk-violet": "Cyberpunk violet",
  "theme.amber-forge": "Amber forge",
  "theme.classic-light": "Classic light",
  "theme.warm-sand": "Warm sand",
  "theme.sky-blue": "Sky blue",
  "theme.system": "Follow the system",

  "language.zh-CN": "简体中文",
  "language.en": "English",

  "palette.label": "Command palette",
  "palette.placeholder": "Type to search views and actions…",
  "palette.hint": "Ctrl+Shift+P opens this anywhere, also in a terminal; Ctrl+K everywhere else. ↑↓ to choose, Enter to run, Esc to close.",
  "palette.empty": "No matching view or action",
  "palette.newTerminal": "New terminal",

  "closeDialog.title": "Close the window",
  "closeDialog.message": "Quit the app, or hide it to the system tray and keep it running in the background?",
  "closeDialog.quit": "Quit",
  "closeDialog.hide": "Hide to tray",
  "closeDialog.cancel": "Cancel",

  "error.dismiss": "Dismiss",
  "error.internal": "Something went wrong inside the app. Try again; if it keeps happening, restart the app.",
  "error.boundaryTitle": "The interface ran into an error. Please restart the app.",

  "route.notAvailable": "This window's view is not available yet in this build.",
  "route.session": "Session",
  "route.workspace": "Workspace",
  "route.floating-terminal": "Floating terminal",
  "route.preview": "Preview",
  "route.extframe": "Browser",
  "route.extmenu": "Tab menu",
  "route.voice-overlay": "Voice input",
  "route.voice-history": "Voice input history",
  "route.desktop-pet": "Desktop pet",
  "route.pet-ultimate": "Desktop pet",
  "route.dev-voice-test": "Voice input test",
  "rail.group.work": "Work",
  "rail.group.agents": "Agents and accounts",
  "rail.group.configure": "Agent configuration",
  "rail.group.connections": "Connections",
  "rail.group.program": "This program",
  "rail.group.toggle": "Fold or unfold \"{group}\"",
  "closeDialog.runningTitle": "Terminals are still running",
  "closeDialog.running": "Quitting ends what runs in these terminals ({count}):",
  "closeDialog.back": "Back",
  "closeDialog.quitAnyway": "Quit and end them",
  "closeDialog.messageNoTray": "Quit the app? The desktop shows no tray icon to bring a hidden window back, so hiding is not offered.",
};
