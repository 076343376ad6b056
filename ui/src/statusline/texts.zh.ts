// The statusline folder's texts in Chinese (texts.en.ts has the same keys); tools/gen_ui_features.py
// joins them to the interface's table (i18n/zh.ts).
export const zh = {
  "view.statusline.title": "状态栏",
  "view.statusline.description": "工作台为 Claude Code 提供的状态栏：额度、上下文和模型一目了然。",
  "statusline.on": "状态栏已开启。",
  "statusline.off": "状态栏未开启。",
  "statusline.other": "Claude Code 正在使用其他工具的状态栏：{command}",
  "statusline.versions": "内置版本 {bundled}，已部署 {deployed}",
  "statusline.notDeployed": "无",
  "statusline.updateAvailable": "已部署的脚本比内置版本旧。",
  "statusline.drift": "已部署的脚本被改动过；更新前会先备份。",
  "statusline.userManaged": "这个脚本由你自己维护，不会被自动刷新。",
  "statusline.otherPath": "statusLine 指向的是别处的脚本。",
  "statusline.deploy": "开启",
  "statusline.remove": "关闭",
  "statusline.update": "重新部署内置脚本",
  "statusline.keepMine": "这个脚本由我自己维护",
  "statusline.thirdParty": "Claude Code 已在使用其他状态栏（{command}）。要替换吗？会先备份 settings.json。",
  "statusline.replace": "替换",
};
