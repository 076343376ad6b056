// The texts of the orchestration strip; both tables join the interface's own (i18n/zh.ts, i18n/en.ts).
export const orchestrationZh = {
  "orchestration.title": "编排",
  "orchestration.watching": "盯着 {count} 个会话 · 唤醒 {notify}",
  "orchestration.label": "批次：{label}",
  "orchestration.remaining": "剩余 {time}",
  "orchestration.queued": "队列 {count} 条",
  "orchestration.release": "发送下一条",
  "orchestration.lastEvent": "最近唤醒：{status} · {session}",
  "orchestration.undelivered": "未送达",
  "orchestration.blocked": "队列已暂停",
  "orchestration.state.starting": "启动中",
  "orchestration.state.running": "回答中",
  "orchestration.state.idle": "空闲",
  "orchestration.state.other": "已停止：{reason}",
  "orchestration.state.closed": "Tab 已关闭",
} as const;

export const orchestrationEn: Record<keyof typeof orchestrationZh, string> = {
  "orchestration.title": "Orchestration",
  "orchestration.watching": "Watching {count} · wakes {notify}",
  "orchestration.label": "Batch: {label}",
  "orchestration.remaining": "{time} left",
  "orchestration.queued": "{count} queued",
  "orchestration.release": "Send next",
  "orchestration.lastEvent": "Last wake-up: {status} · {session}",
  "orchestration.undelivered": "not delivered",
  "orchestration.blocked": "queue paused",
  "orchestration.state.starting": "starting",
  "orchestration.state.running": "answering",
  "orchestration.state.idle": "idle",
  "orchestration.state.other": "stopped: {reason}",
  "orchestration.state.closed": "tab closed",
};
