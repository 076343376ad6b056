// The watchers an orchestrating agent registers with watch_session: when a
// watched session finishes an answer, closes, never starts, seems stuck, runs
// past the timeout or cannot be accounted for after a reload, a wake-up
// message goes into the notified session's queue, which submits it when that
// session is idle. Each watched session wakes the agent once per
// registration. The engine knows the sessions only through its host, so the
// rules can be tested with a clock and timers of the test's own.

export type WatchStatus = "idle" | "dead" | "timeout" | "stalled" | "stale" | "resumed" | "held";

export interface WatcherEvent {
  at: number;
  watcherId: string;
  sessionId: string;
  status: WatchStatus;
  notifySessionId: string;
  delivered: boolean;
  blocked?: boolean;
  stopReason: string | null;
  stopDetail: string | null;
}

export interface WatcherView {
  id: string;
  notifySessionId: string;
  watching: string[];
  label: string;
  createdAt: number;
  timeoutAt: number;
}

export interface WatchRequest {
  watcherId?: unknown;
  watchSessionIds?: unknown;
  notifySessionId?: unknown;
  timeoutMin?: unknown;
  label?: unknown;
  replaceExisting?: unknown;
}

export interface WatcherHost {
  now(): number;
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
  isOpen(sessionId: string): boolean;
  isResponding(sessionId: string): boolean;
  hasQueuedWork(sessionId: string): boolean;
  completedOnce(sessionId: string): boolean;
  stop(sessionId: string): { reason: string | null; detail: string | null };
  lastOutputAt(sessionId: string): number | null;
  /** Title, provider and model of a session; null when the window does not know it at all. */
  describe(sessionId: string): { title: string; provider: string; model: string } | null;
  /** Appends the text to the session's queue (no delay, mode auto) when it has an open tab. */
  deliver(sessionId: string, text: string): { delivered: boolean; blocked: boolean };
  lockTab(sessionId: string): void;
  /** The watchers or their events changed: the runtime report is due. */
  changed(): void;
  storage: Pick<Storage, "getItem" | "setItem" | "removeItem"> | null;
}

export const WATCHERS_KEY = "brinvel.agentWatchers.v1";
export const STALL_MS = 90_000;
export const STALE_MS = 10 * 60_000;
export const STALE_CHECK_MS = 60_000;
export const RECONCILE_MS = 20_000;
const EVENTS_KEPT = 20;

interface Watcher {
  id: string;
  watchIds: Set<string>;
  notifySessionId: string;
  label: string;
  createdAt: number;
  timeoutAt: number;
  everRan: Set<string>;
  timers: unknown[];
}

interface SavedWatcher {
  id: string;
  watchIds: string[];
  notifySessionId: string;
  label: string;
  createdAt: number;
  timeoutAt: number;
  everRan: string[];
}

const GUIDANCE: Record<string, string[]> = {
  idle: [
    'read_session_transcript(id="{id}") 读它到底产出了什么，别凭猜测裁决。',
    '裁决：不通过 → send_to_session(session_id="{id}", message="具体驳回意见") 让它就地返工（别新开会话，那样它的上下文全丢）。',
    "通过 → 派下一步前先定「复用它还是另开」：下一步要用到这一步的上下文（同一批文件 / 承接它的结论）就 send_to_session 复用；独立的下一步就 start_agent_session 另开。判据看 get_session_status 的 contextPercent（<50 可复用 / >70 一律另开，再塞会触发 compact 把它前面的产出压没）。「实现→验收」这一跳必须另开——验收方看过实现方的自辩就会被带偏。",
  ],
  stale: [
    "这个会话**已经十分钟以上没有任何终端输出，却还挂在「正在回答」状态** ——多半是它真的卡住了，也可能是完成检测没能归位（两者从外面看一模一样）。",
    '先 get_session_status(session_ids=["{id}"]) 看 stopReason 与 idleSec，再 read_session_transcript(id="{id}") 看它最后干到哪一步。',
    '确认卡死后用 control_session(session_id="{id}", action="interrupt") 打断，或 action="continue" 推它一把；都不行就让用户去那个 Tab 看一眼。',
  ],
  resumed: [
    "这个会话是在**主窗口重载之前**派出去的。重载期间 Brinvel 的等待记账短暂断过，它在那段空窗期里做了什么、有没有跑完，系统**无法追认**（完成信号只在内存里，没人接住）。",
    "现在它既不在回答、队列也是空的 —— 可能是空窗期里正常跑完了，也可能是中途崩了 / 停在某个确认上，从外面看这两种一模一样。",
    '所以：先 read_session_transcript(id="{id}") 读它实际做到哪一步、有没有产出，再 get_session_status(session_ids=["{id}"]) 看它此刻的状态。',
    '已经跑完 → 照常裁决；没跑完 → send_to_session(session_id="{id}", message="...") 让它就地接着做（别新开会话，那样它的上下文全丢）。',
  ],
  stalled: [
    "这个会话**从派出去到现在就没开始跑过**（Tab 开着，但一次都没进入回答状态）。常见原因：CLI 起不来（装了但跑不通 / 版本不对）、没登录或 API key 失效、额度耗尽、卡在权限确认弹窗上。",
    '先 get_session_status(session_ids=["{id}"]) 看它现在什么状态，再让**用户**去那个 Tab 里看一眼报错 ——这类问题你在别的会话里读 transcript 多半读不到（错误只打在终端上，不进对话记录）。',
    "确认原因前**别急着重开**：同样的原因重开一次还是起不来，白烧一轮。修好后用 start_agent_session 重派，并对新会话重新 watch_session。",
    "⚠️ 但**它也可能只是启动慢**（远程 SSH / 冷启动 / 加载一堆 MCP 都可能超过 90 秒）。本条只是预警不是终局 —— **我仍在继续等它**，它真跑完了照样会再叫你一次。所以如果一看它其实在正常干活，忽略本条即可，什么都不用做。",
  ],
  timeout: [
    "等待已超时，该会话仍未跑完。可选：继续等（重新 watch_session 并给更长的 timeout_min）、用 send_to_session 催一下或缩小任务范围、或放弃这一步改派他人。",
  ],
  dead: ["该会话的 Tab 已被关闭，不会再有产出。如果这一步还需要，用 start_agent_session 重新开一个。"],
};

const STOP_ADVICE: Record<string, string> = {
  crashed:
    '该会话的 CLI 已经退出，PTY 里只剩一个裸 shell —— 发任何消息都只会被 shell 当命令执行。用 control_session(action="restart") 重启它，或让用户去那个 Tab 看一眼崩溃原因。',
  "rate-limited":
    "该会话撞上了额度 / 限流。**此时发任何指令都是白发**，等窗口重置或让用户换一个 API 档案；催它、重派、重开会话都解决不了。⚠️ 正常情况下撞额度**不会**唤醒你（那条通知你也办不成事，而且多半你自己的额度也一起用完了）——系统会扣住不发、并保住那个 watcher，等额度恢复、它把这一轮真正跑完时再叫你。所以你是在**主动查状态**时看到这一条的：知道它卡住了即可，别急着重派，等就是了。",
  "auth-expired":
    "该会话的**登录掉了**（`Please run /login` / OAuth 过期）。**只有人能修** —— 要用户去那个 Tab 里重新登录（终端模式跑 `/login`，聊天模式点提示条上的「重新登录」），或换一个 API 档案。🔴 别重发、别催、别 control_session(continue)：每发一次都是瞬间再报一次同样的错，白烧一轮推理。系统已经把该会话的任务队列暂停住了（排着的消息会等在那儿，不会投进去），用户重新登录后在那个 Tab 里手动发一次（终端模式敲一次回车，聊天模式发一条消息）即可自动恢复。",
  "awaiting-input":
    '该会话停在一个**交互确认**上（权限弹窗 / 信任目录 / 选项菜单），它在等按键而不是等文字。用 control_session(action="key", key="enter"/"down"/"esc") 操作菜单；直接 send_to_session 发文字会被当成菜单输入，把选项顶飞。',
  busy: "该会话**其实还在跑**（前台工具没返回，或 spinner 还在转）。正常情况下你**不会**收到这条事件 —— 这种状态根本不会归位，也就不会唤醒你；查到它说明它还在干活，**等着就行**。🔴 别 send_to_session 去推它：那会打断它自己的计划（它正等着那个命令的结果继续往下做）。真要确认进度，看 idleSec 或读它的 transcript，别催。",
  "idle-with-background":
    "该会话**这一轮停了**（回到空输入框），但屏幕状态行上还挂着没回收的后台 shell。🔴 那个 shell 有两种完全相反的含义，**屏幕上分不开，只有你能分**：①它是忘了收的垃圾进程（起了 serve / dev server 没收尾）—— 这一轮就是正常跑完的，照常读产出、派下一步；②它是会话自己起的后台构建 / 探针，跑完会把它叫醒接着做一大段 —— 这时催它会打断它的计划。分辨方法：read_session_transcript 看它最后一段说了什么（在等什么、收没收尾），配合产出本身（该落的文件 / 提交在不在）。🔴 别因为这条就默认它失败了要重发 —— 大多数情况是①，产出是完整的。判定是②（它还要接着跑）时：别发消息，**必须重新 watch_session** 才等得到它下一次归位 —— watcher 是一次性的，你收到这条事件本身就已经把它消耗掉了，不补挂就再也没人叫醒你。顺手可以让它把那个后台进程收掉（`npx kill-port <端口>` 或按 PID 精准杀），不然它下一轮停下来时这条线索还在，你还得再判一次。",
  retrying:
    "该会话的请求失败了，CLI **正在自己倒计时重试**（不是停下来了）。正常情况下你**不会**收到这条事件 —— 重试中的会话根本不会归位，也就不会唤醒你；收到即说明它已经反复重试很久仍没成功。此时催它、重发都没有用（它本来就在重试），先 get_session_status 看它是否还在这个状态，必要时让用户检查网络或换 API 档案。",
  failed:
    "该会话这一轮**失败了**（API 报错 / 连接中断），**它没有产出** —— 别去 read_session_transcript 找成果，那里只有一条报错。这与「跑完了」是两回事：任务根本没做。用 send_to_session 把这一步**原样重发**给它（它的上下文还在，不必新开会话）；若连续失败多次，多半是网络或 API 档案的问题，要让用户介入，重发只会一直失败。",
  "context-full": '该会话的上下文吃紧，CLI 在等一个「继续」或建议 /compact，不给它这一下它不会自己往下走。用 control_session(action="continue") 推它一把。',
  finished: "该会话已正常答完一轮，回到了空输入框 —— 可以读产出、裁决、派下一步。",
  unknown: "读不出它停在什么状态（屏幕上是一个不认识的画面）。**别当成已经跑完**：先 read_session_transcript 看正文，必要时让用户去那个 Tab 里看一眼。",
};

const ONE_SHOT =
  "重要：watcher 是一次性的，刚才那条已失效。派完新活后**必须再调一次 watch_session** 登记新的等待，否则你再也不会被叫醒，编排就停在这里了。它默认是**追加**（只新增、不动你已登记的其它等待），**别传 replace_existing=true** —— 那会把还在跑的那些一并作废。";

/** Whole seconds as "1h05m", "2m07s" or "9s". */
export function formatElapsed(ms: number): string {
  const secs = Math.round(ms / 1000);
  const two = (n: number) => String(n).padStart(2, "0");
  if (secs >= 3600) return `${Math.floor(secs / 3600)}h${two(Math.floor((secs % 3600) / 60))}m`;
  if (secs >= 60) return `${Math.floor(secs / 60)}m${two(secs % 60)}s`;
  return `${secs}s`;
}

export interface WakeUpFacts {
  status: WatchStatus;
  sessionId: string;
  stopReason: string | null;
  stopDetail: string | null;
  label: string;
  session: { title: string; provider: string; model: string } | null;
  elapsedMs: number;
  remaining: number;
}

/** The message typed into the notified session. */
export function wakeUpMessage(f: WakeUpFacts): string {
  const lines: string[] = [];
  lines.push(`[AGENT-EVENT] status=${f.status} session=${f.sessionId}${f.stopReason ? ` stopReason=${f.stopReason}` : ""}`);
  if (f.label) lines.push(`label=${f.label}`);
  const title = f.session ? f.session.title || "会话" : "(未知)";
  const provider = f.session ? f.session.provider || "?" : "?";
  const model = f.session?.model || "default";
  lines.push(`title=${title} provider=${provider} model=${model}`);
  lines.push(`elapsed=${formatElapsed(f.elapsedMs)} remaining=${f.remaining}`);
  if (f.stopDetail) lines.push(`屏幕上的线索：${f.stopDetail}`);
  lines.push("", "这是 Brinvel 编排系统的自动通知，不是用户输入。");
  const abnormal = f.status === "idle" && f.stopReason !== null && f.stopReason !== "finished";
  if (abnormal) lines.push(`该会话已停止输出，但**不是正常跑完** —— 停止原因：${f.stopReason}。请按顺序做：`);
  else if (f.status === "idle") lines.push("该会话已回到空闲（这一轮跑完了）。请按顺序做：");
  else if (f.status === "stale") lines.push("该会话疑似卡住（长时间零输出但仍显示在回答）。请按顺序做：");
  else if (f.status === "resumed") lines.push("⚠️ 主窗口重载过，这个会话在空窗期的状态**无法确定**。请按顺序做：");
  const items = abnormal
    ? [
        STOP_ADVICE[f.stopReason!] ?? STOP_ADVICE.unknown!,
        '处置完如果这一步还要它继续干活，用 send_to_session(session_id="{id}", message="...") 让它就地接着做（别新开会话，那样它的上下文全丢）。',
      ]
    : (GUIDANCE[f.status] ?? []);
  [...items, ONE_SHOT].forEach((item, i) => lines.push(`${i + 1}. ${item.split("{id}").join(f.sessionId)}`));
  lines.push("另外：登记完就停下，不要轮询问「好了吗」——那样纯烧 token。");
  return lines.join("\n");
}

const text = (v: unknown): string | null => (typeof v === "string" && v.trim() !== "" ? v : null);

export class WatcherEngine {
  private readonly watchers = new Map<string, Watcher>();
  private events: WatcherEvent[] = [];
  private readonly stale = new Set<string>();
  private readonly held = new Set<string>();
  private staleTimer: unknown = null;
  private restored = false;

  constructor(private readonly host: WatcherHost) {}

  /** "workspace:watch-sessions". */
  register(request: WatchRequest): void {
    const id = text(request.watcherId);
    const notify = text(request.notifySessionId);
    const ids = Array.isArray(request.watchSessionIds)
      ? [...new Set(request.watchSessionIds.filter((x): x is string => typeof x === "string" && x !== ""))]
      : [];
    if (!id || !notify || ids.length === 0 || !this.host.isOpen(notify)) return;
    for (const w of [...this.watchers.values()]) {
      if (w.notifySessionId !== notify) continue;
      if (request.replaceExisting === true) this.remove(w);
      else {
        for (const sid of ids) w.watchIds.delete(sid);
        if (w.watchIds.size === 0) this.remove(w);
      }
    }
    const closed: string[] = [];
    const idle: string[] = [];
    const watched: string[] = [];
    for (const sid of ids) {
      if (!this.host.isOpen(sid)) closed.push(sid);
      else if (!this.host.isResponding(sid) && !this.host.hasQueuedWork(sid) && this.host.completedOnce(sid)) idle.push(sid);
      else watched.push(sid);
    }
    const now = this.host.now();
    const minutes = typeof request.timeoutMin === "number" && request.timeoutMin > 1 ? request.timeoutMin : 1;
    const w: Watcher = {
      id,
      watchIds: new Set(watched),
      notifySessionId: notify,
      label: typeof request.label === "string" ? request.label : "",
      createdAt: now,
      timeoutAt: now + minutes * 60_000,
      everRan: new Set(watched.filter((sid) => this.host.isResponding(sid))),
      timers: [],
    };
    this.watchers.set(id, w);
    this.arm(w, true);
    this.startStaleCheck();
    this.persist();
    for (const sid of idle) this.send(w, sid, "idle");
    for (const sid of closed) this.send(w, sid, "dead");
    if (w.watchIds.size === 0) this.remove(w);
    this.host.lockTab(notify);
    this.host.changed();
  }

  sessionStarted(sessionId: string): void {
    this.stale.delete(sessionId);
    this.held.delete(sessionId);
    for (const w of this.watchers.values()) if (w.watchIds.has(sessionId)) w.everRan.add(sessionId);
    this.persist();
  }

  sessionStopped(sessionId: string): void {
    this.stale.delete(sessionId);
    this.settle(sessionId);
  }

  /** A rotation of the session's API profile after a quota hit begins. */
  rotationStarted(sessionId: string): void {
    this.held.add(sessionId);
  }

  rotationEnded(sessionId: string, switched: boolean): void {
    this.held.delete(sessionId);
    // A session still answering settles when it stops.
    if (!switched && !this.host.isResponding(sessionId)) this.settle(sessionId);
  }

  tabClosed(sessionId: string): void {
    this.stale.delete(sessionId);
    this.held.delete(sessionId);
    for (const w of [...this.watchers.values()]) {
      if (!w.watchIds.has(sessionId)) continue;
      w.watchIds.delete(sessionId);
      this.send(w, sessionId, "dead");
      if (w.watchIds.size === 0) this.remove(w);
    }
    this.persist();
    this.host.changed();
  }

  /** Once after the window starts: the watchers an earlier window left. */
  restore(): void {
    if (this.restored) return;
    this.restored = true;
    const saved = this.readSaved();
    const now = this.host.now();
    let any = false;
    for (const s of saved) {
      if (!s.id || !s.notifySessionId || s.watchIds.length === 0 || this.watchers.has(s.id) || s.timeoutAt <= now) continue;
      const w: Watcher = {
        id: s.id,
        watchIds: new Set(s.watchIds),
        notifySessionId: s.notifySessionId,
        label: s.label ?? "",
        createdAt: s.createdAt,
        timeoutAt: s.timeoutAt,
        everRan: new Set(s.everRan ?? []),
        timers: [],
      };
      this.watchers.set(w.id, w);
      this.arm(w, false);
      any = true;
    }
    if (!any) return;
    this.startStaleCheck();
    this.persist();
    this.host.setTimer(() => this.reconcile(), RECONCILE_MS);
    this.host.changed();
  }

  /** The runtime report's two members. */
  report(): { watchers: WatcherView[]; watcherEvents: WatcherEvent[] } {
    return { watchers: this.views(), watcherEvents: [...this.events].reverse() };
  }

  views(): WatcherView[] {
    return [...this.watchers.values()].map((w) => ({
      id: w.id,
      notifySessionId: w.notifySessionId,
      watching: [...w.watchIds],
      label: w.label,
      createdAt: w.createdAt,
      timeoutAt: w.timeoutAt,
    }));
  }

  dispose(): void {
    for (const w of this.watchers.values()) for (const t of w.timers) this.host.clearTimer(t);
    if (this.staleTimer !== null) this.host.clearTimer(this.staleTimer);
    this.staleTimer = null;
  }

  private settle(sessionId: string): void {
    const rateLimited = this.host.stop(sessionId).reason === "rate-limited";
    for (const w of [...this.watchers.values()]) {
      if (!w.watchIds.has(sessionId)) continue;
      if (this.held.has(sessionId) || rateLimited) {
        this.record(w, sessionId, "held", false, undefined, rateLimited ? this.host.stop(sessionId) : null);
        continue;
      }
      w.watchIds.delete(sessionId);
      const delivered = this.send(w, sessionId, "idle");
      if (!delivered || w.watchIds.size === 0) this.remove(w);
    }
    this.persist();
    this.host.changed();
  }

  private arm(w: Watcher, withStall: boolean): void {
    w.timers.push(
      this.host.setTimer(() => {
        for (const sid of [...w.watchIds]) this.send(w, sid, "timeout");
        this.remove(w);
        this.persist();
        this.host.changed();
      }, Math.max(0, w.timeoutAt - this.host.now())),
    );
    if (withStall)
      w.timers.push(
        this.host.setTimer(() => {
          if (!this.watchers.has(w.id)) return;
          for (const sid of [...w.watchIds]) if (!w.everRan.has(sid)) this.send(w, sid, "stalled");
          this.host.changed();
        }, STALL_MS),
      );
  }

  private startStaleCheck(): void {
    if (this.staleTimer !== null) return;
    const tick = () => {
      this.staleTimer = null;
      if (this.watchers.size === 0) return;
      const now = this.host.now();
      let changed = false;
      for (const w of this.watchers.values())
        for (const sid of w.watchIds) {
          const last = this.host.lastOutputAt(sid);
          if (!this.host.isResponding(sid) || this.stale.has(sid) || last === null || now - last < STALE_MS) continue;
          this.stale.add(sid);
          for (const each of this.watchers.values()) if (each.watchIds.has(sid)) this.send(each, sid, "stale");
          changed = true;
        }
      if (changed) this.host.changed();
      this.staleTimer = this.host.setTimer(tick, STALE_CHECK_MS);
    };
    this.staleTimer = this.host.setTimer(tick, STALE_CHECK_MS);
  }

  private reconcile(): void {
    for (const w of [...this.watchers.values()]) {
      for (const sid of [...w.watchIds]) {
        if (this.host.isResponding(sid) || this.host.hasQueuedWork(sid)) continue;
        w.watchIds.delete(sid);
        this.send(w, sid, this.host.isOpen(sid) ? "resumed" : "dead");
      }
      if (w.watchIds.size === 0) this.remove(w);
    }
    this.persist();
    this.host.changed();
  }

  private remove(w: Watcher): void {
    for (const t of w.timers) this.host.clearTimer(t);
    this.watchers.delete(w.id);
  }

  /** Composes, delivers and records one event; whether it was delivered. */
  private send(w: Watcher, sessionId: string, status: WatchStatus): boolean {
    const stop = status === "idle" ? this.host.stop(sessionId) : { reason: null, detail: null };
    const message = wakeUpMessage({
      status,
      sessionId,
      stopReason: stop.reason,
      stopDetail: stop.detail,
      label: w.label,
      session: this.host.describe(sessionId),
      elapsedMs: this.host.now() - w.createdAt,
      remaining: w.watchIds.size,
    });
    const result = this.host.deliver(w.notifySessionId, message);
    this.record(w, sessionId, status, result.delivered, result.delivered && result.blocked, stop);
    return result.delivered;
  }

  private record(
    w: Watcher,
    sessionId: string,
    status: WatchStatus,
    delivered: boolean,
    blocked: boolean | undefined,
    stop: { reason: string | null; detail: string | null } | null,
  ): void {
    const event: WatcherEvent = {
      at: this.host.now(),
      watcherId: w.id,
      sessionId,
      status,
      notifySessionId: w.notifySessionId,
      delivered,
      stopReason: stop?.reason ?? null,
      stopDetail: stop?.detail ?? null,
    };
    if (status !== "held") event.blocked = blocked ?? false;
    this.events.push(event);
    if (this.events.length > EVENTS_KEPT) this.events = this.events.slice(-EVENTS_KEPT);
  }

  private readSaved(): SavedWatcher[] {
    try {
      const raw = this.host.storage?.getItem(WATCHERS_KEY);
      if (!raw) return [];
      const parsed: unknown = JSON.parse(raw);
      const list = (parsed as { watchers?: unknown })?.watchers;
      if (!Array.isArray(list)) return [];
      return list.filter(
        (s): s is SavedWatcher =>
          typeof s === "object" &&
          s !== null &&
          typeof s.id === "string" &&
          typeof s.notifySessionId === "string" &&
          Array.isArray(s.watchIds) &&
          s.watchIds.every((x: unknown) => typeof x === "string") &&
          typeof s.createdAt === "number" &&
          typeof s.timeoutAt === "number",
      );
    } catch {
      return [];
    }
  }

  private persist(): void {
    const storage = this.host.storage;
    if (!storage) return;
    const now = this.host.now();
    const mine: SavedWatcher[] = [...this.watchers.values()].map((w) => ({
      id: w.id,
      watchIds: [...w.watchIds],
      notifySessionId: w.notifySessionId,
      label: w.label,
      createdAt: w.createdAt,
      timeoutAt: w.timeoutAt,
      everRan: [...w.everRan],
    }));
    // Entries of another window this one never knew stay while they have not expired.
    const others = this.readSaved().filter((s) => !this.watchers.has(s.id) && !this.known.has(s.id) && s.timeoutAt > now);
    for (const w of this.watchers.keys()) this.known.add(w);
    const all = [...mine, ...others];
    try {
      if (all.length === 0) storage.removeItem(WATCHERS_KEY);
      else storage.setItem(WATCHERS_KEY, JSON.stringify({ savedAt: now, watchers: all }));
    } catch {
      // Without storage the watchers last as long as the window.
    }
  }

  private readonly known = new Set<string>();
}
