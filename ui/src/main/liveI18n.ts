// Texts of capped and live lists (session search, what a phone did); both tables join the interface's own (i18n/zh.ts, i18n/en.ts).
export const liveZh = {
  "sessions.search.capped": "每处最多显示 {count} 条结果，可能还有更多。",
  "sessions.search.more": "显示更多",
  "phones.activity.upload": "手机上传了 {name}，保存在 {path}",
  "phones.activity.prompt": "手机向终端 {pty} 发送了：{text}",
  "phones.activity.key": "手机向终端 {pty} 按下了 {key}",
  "phones.activity.session": "手机新建了一个会话，已加入会话列表。",
  "phones.pair.loopback": "二维码里的地址 {url} 只在这台电脑上可用，手机连不上。请在「监听地址」选一个局域网地址后重新启动服务。",
};

export const liveEn: Record<keyof typeof liveZh, string> = {
  "sessions.search.capped": "At most {count} hits are shown from each place; there may be more.",
  "sessions.search.more": "Show more",
  "phones.activity.upload": "A phone uploaded {name}, saved as {path}",
  "phones.activity.prompt": "A phone typed into terminal {pty}: {text}",
  "phones.activity.key": "A phone pressed {key} in terminal {pty}",
  "phones.activity.session": "A phone started a session; it is in the session list.",
  "phones.pair.loopback": "The code carries {url}, an address of this computer only: no phone can reach it. Choose a network address under Listen on and start the server again.",
};
