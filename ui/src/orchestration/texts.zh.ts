// The orchestration folder's texts in Chinese (texts.en.ts has the same keys); tools/gen_ui_features.py
// joins them to the interface's table (i18n/zh.ts).
export const zh = {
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
  "orchestration.event.idle": "跑完一轮",
  "orchestration.event.dead": "Tab 已关闭",
  "orchestration.event.timeout": "等待超时",
  "orchestration.event.stalled": "一直没开始跑",
  "orchestration.event.stale": "疑似卡住",
  "orchestration.event.resumed": "重载后待核实",
  "orchestration.event.held": "撞额度，暂不唤醒",
  "orchestration.bypass.title": "代理启动的代理",
  "orchestration.bypass.help":
    "智能体可以通过工作台新开会话（start_agent_session）或把任务交给另一个项目里的 Claude Code（ask_project）。默认新会话保留自己的审批，由你在窗口里确认；ask_project 只读运行。",
  "orchestration.bypass.allow": "允许它们跳过审批（Claude Code 的 --dangerously-skip-permissions、Codex 的 --dangerously-bypass-approvals-and-sandbox、Gemini CLI 与 Kimi Code 的 --yolo）",
  "orchestration.bypass.warning":
    "已允许：任何持有工作台 token 的智能体都能在任意文件夹里启动不再询问你的智能体，它们可以不经确认修改文件、运行命令。只在你信任所有接入的智能体时打开。",
};
