import { featureTextsZh } from "./features.zh.generated";

// The window's own texts (title bar, rail, settings, dialogs). Each folder's
// texts are in its texts.zh.ts, joined here through the generated index.
export const zh = {
  ...featureTextsZh,
  "app.name": "岚序 Brinvel",

  "titlebar.minimize": "最小化",
  "titlebar.maximize": "最大化或还原",
  "titlebar.close": "关闭",

  "rail.label": "视图",
  "view.notAvailable": "此视图在当前版本中尚不可用。",
  "view.notBuilt": "即将推出",
  "view.loading": "正在载入…",
  "view.loadFailed": "此视图未能载入。",
  "view.loadAgain": "重新载入",

  "dialog.confirm": "确定",
  "dialog.confirmTitle": "请确认",
  "dialog.cancel": "取消",

  "settings.appearance": "外观",
  "settings.theme": "主题",
  "settings.language": "界面语言",
  "settings.about": "关于",
  "settings.version": "版本 {version}",

  "theme.deep-space": "深空",
  "theme.cyberpunk-violet": "赛博紫",
  "theme.amber-forge": "琥珀熔炉",
  "theme.classic-light": "经典浅色",
  "theme.warm-sand": "暖沙",
  "theme.sky-blue": "天蓝",
  "theme.system": "跟随系统",

  "language.zh-CN": "简体中文",
  "language.en": "English",

  "palette.label": "命令面板",
  "palette.placeholder": "输入以搜索视图和操作…",
  "palette.hint": "Ctrl+Shift+P 随处可打开（包括终端中）；终端之外也可用 Ctrl+K。↑↓ 选择，Enter 执行，Esc 关闭。",
  "palette.empty": "没有匹配的视图或操作",
  "palette.newTerminal": "新建终端",

  "closeDialog.title": "关闭窗口",
  "closeDialog.message": "要退出应用，还是隐藏到系统托盘并在后台继续运行？",
  "closeDialog.quit": "退出",
  "closeDialog.hide": "隐藏到托盘",
  "closeDialog.cancel": "取消",

  "error.dismiss": "关闭提示",
  "error.internal": "程序内部出了问题，请重试；如果一再出现，请重新启动应用。",
  "error.boundaryTitle": "界面出现错误，请重新启动应用。",

  "route.notAvailable": "此窗口的视图在当前版本中尚不可用。",
  "route.session": "会话",
  "route.workspace": "工作区",
  "route.floating-terminal": "悬浮终端",
  "route.preview": "预览",
  "route.extframe": "浏览器",
  "route.extmenu": "标签页菜单",
  "route.voice-overlay": "语音输入",
  "route.voice-history": "语音输入历史",
  "route.desktop-pet": "桌面宠物",
  "route.pet-ultimate": "桌面宠物",
  "route.dev-voice-test": "语音输入测试",
  "rail.group.work": "工作",
  "rail.group.agents": "智能体与账号",
  "rail.group.configure": "智能体配置",
  "rail.group.connections": "连接",
  "rail.group.program": "本程序",
  "rail.group.toggle": "折叠或展开“{group}”",
  "closeDialog.runningTitle": "仍有终端在运行",
  "closeDialog.running": "退出会结束这些终端里运行的程序（共 {count} 个）：",
  "closeDialog.back": "返回",
  "closeDialog.quitAnyway": "退出并结束它们",
  "closeDialog.messageNoTray": "要退出程序吗？桌面没有显示托盘图标，隐藏后无法找回窗口，因此不提供隐藏。",
} as const;

export type MessageKey = keyof typeof zh;
