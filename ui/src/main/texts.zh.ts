// The main folder's texts in Chinese (texts.en.ts has the same keys); tools/gen_ui_features.py
// joins them to the interface's table (i18n/zh.ts).
export const zh = {
  "sessions.search.capped": "每处最多显示 {count} 条结果，可能还有更多。",
  "sessions.search.more": "显示更多",
  "phones.activity.upload": "手机上传了 {name}，保存在 {path}",
  "phones.activity.prompt": "手机向终端 {pty} 发送了：{text}",
  "phones.activity.key": "手机向终端 {pty} 按下了 {key}",
  "phones.activity.session": "手机新建了一个会话，已加入会话列表。",
  "phones.pair.loopback": "二维码里的地址 {url} 只在这台电脑上可用，手机连不上。请在「监听地址」选一个局域网地址后重新启动服务。",
  "view.settings.title": "设置",
  "view.settings.description": "外观、界面语言等偏好设置。",
};
