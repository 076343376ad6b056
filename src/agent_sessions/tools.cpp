/*
 * Implements the tools with which one agent starts, messages, watches, queries and controls other
 * sessions. A handler checks its arguments, then consults the session database and the window's
 * last report, and the four that act finally emit an event for the window to carry out; no
 * terminal is written to here. The handlers share one ToolDeps, whose state holds the runtime
 * report they read and the parent tree that starting a session fills and a status query reads.
 * Refusals come back as tool errors, while a flag such as `started` or `sent` tells whether the
 * request went to the window. Registration at the end binds the handlers to the shared state.
 */
#include "agent_sessions/tools.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>

#include "agent_sessions/event_decls.h"
#include "agent_sessions/cli_args.h"
#include "agents/agent.h"
#include "agents/argv.h"
#include "base/casefold.h"
#include "base/path_arg.h"
#include "base/text.h"
#include "base/text_arg.h"
#include "base/uuid.h"
#include "gateway/terminals.h"
#include "mcp_tool/tool.h"
#include "providers/utils.h"
#include "sessions/records.h"

namespace brinvel::agent_sessions {

namespace {

using mcp_tool::nonblank;
using mcp_tool::ToolContext;
using mcp_tool::ToolError;
using mcp_tool::ToolResult;
using sessions::Session;

// What control_session may do to a session.
const std::vector<std::string>& control_actions() {
  // Built once on first use, so the returned reference stays valid afterwards. OneOf takes the
  // function itself as its template argument, which ties the accepted words to this list.
  static const std::vector<std::string> a = {"continue", "key", "interrupt", "restart"};
  return a;
}

// The argument records of the tools below: what agents may pass.
struct StartAgentSessionArgs {
  std::optional<std::string> prompt;
  // start_agent_session dereferences the inner value without testing it, so the argument type has
  // to have refused a call that lacks the folder before the handler runs.
  FolderPath project_path;
  std::optional<bool> auto_submit;
  std::optional<std::string> title;
  std::optional<std::string> provider_id;
  std::optional<std::string> model;
  std::optional<std::string> cli_args;
  static constexpr const char* record_name = "StartAgentSessionArgs";
  // Each entry ties an argument's name to its member and to the description the calling agent
  // reads. The limits and defaults quoted in these descriptions are plain text, so changing a
  // constant or a default below means changing the words here as well.
  static constexpr auto fields = std::make_tuple(
      mcp_tool::arg("prompt", &StartAgentSessionArgs::prompt,
                    "要喂给新会话的任务提示词（CLI 就绪后自动输入并回车，会话据此自主开跑）。\n**可省**：省略 = "
                    "只开一个【空白会话】（建会话 + 开 Tab + 启 CLI，不输入任何内容），等用户自己敲。"),
      mcp_tool::arg("project_path", &StartAgentSessionArgs::project_path,
                    "新会话的工作目录绝对路径（通常 = 目标项目根；须为已存在目录）。必填。"),
      mcp_tool::arg("auto_submit", &StartAgentSessionArgs::auto_submit,
                    "是否自动回车提交 prompt。默认 true（自主会话自跑）；传 false = 只把 prompt "
                    "填进输入框不提交，\n等用户复核后自己回车。无 prompt（空白会话）时本参数无意义。"),
      mcp_tool::arg("title", &StartAgentSessionArgs::title,
                    "会话标题（省略 = 有 prompt 取其首行截断，无 prompt 取项目目录名）。"),
      mcp_tool::arg("provider_id", &StartAgentSessionArgs::provider_id,
                    "CLI 工具。**省略 = 跟你自己所在的 CLI 一致**（在 Codex 里编排就起 Codex "
                    "子会话），\n拿不到调用方身份时才回落 "
                    "claude-code。要让子会话换一家（编排里「实现方/验收方」用不同\n模型）就显式传：claude-code / codex "
                    "/ gemini / grok / kimi-code / codebuddy / pi /\nantigravity / opencode。"),
      mcp_tool::arg("model", &StartAgentSessionArgs::model,
                    "模型名（可选，按 provider 解释；省略走该 provider 默认 / 活跃 API Profile）。"),
      mcp_tool::arg(
          "cli_args", &StartAgentSessionArgs::cli_args,
          "自定义 CLI 启动参数。① 省略/不传 → 新会话保留自己的审批（危险操作停下等用户在窗口里确认）；只有用户在 "
          "Brinvel「设置 → 代理启动的代理」里允许时，才按 provider "
          "注入跳审批标志（claude-code=--dangerously-skip-permissions\n/ "
          "codex=--dangerously-bypass-approvals-and-sandbox / gemini=--yolo）；② 传空串 \"\" → 不加标志；\n③ "
          "传自定义串 → 用户未允许跳过审批时只收该 CLI 声明的参数（--model、推理强度之类），其它参数被拒绝并点名；允许时原样使用。"));
};

struct SendToSessionArgs {
  // The handlers dereference nonblank() of this value without a test, so they count on the
  // NonBlank type to have turned away a missing or blank id. The same holds for the message.
  NonBlank session_id;
  NonBlank message;
  // Seconds. A value over kMaxDelaySec is lowered to it, not refused.
  std::optional<std::uint64_t> delay_sec;
  std::optional<bool> require_confirm;
  // Has no effect when the call had to open the tab first; the reply then shows interruptFirst as
  // false.
  std::optional<bool> interrupt_first;
  static constexpr const char* record_name = "SendToSessionArgs";
  static constexpr auto fields = std::make_tuple(
      mcp_tool::arg("session_id", &SendToSessionArgs::session_id,
                    "目标会话 id：start_agent_session 的返回值 sessionId，或 list_sessions 查到的 id。\n会话必须还开着 "
                    "Tab（已关闭的收不到，需先 open_session 打开）。"),
      mcp_tool::arg("message", &SendToSessionArgs::message,
                    "要发给该会话的内容（驳回意见 / 补充需求 / 下一步指令）。会被当成用户输入送进那个 CLI。"),
      mcp_tool::arg("delay_sec", &SendToSessionArgs::delay_sec,
                    "投放前额外等待秒数（默认 0 = 目标一空闲就发）。用于「等它把上一步收尾干净再发」。上限 3600。"),
      mcp_tool::arg("require_confirm", &SendToSessionArgs::require_confirm,
                    "true = 只排队不自动发，要人在队列面板点「发送下一条」才放行（AI 拟好指令但想让人过目）。\n默认 "
                    "false = 目标空闲即自动发出并回车（多 Agent 编排要的就是这个）。"),
      mcp_tool::arg("interrupt_first", &SendToSessionArgs::interrupt_first,
                    "true = **先打断再发**：目标正在输出时先给它一个 ESC，等它停下来再把 message "
                    "发进去。\n用于「停，方向错了」这类纠偏 —— 默认的排队语义会乖乖等它把错误方向跑完才送到。\n🔴 "
                    "打断意味着它手上的事就地作废（改了一半的文件不回滚），只在确认方向错了时才用；\n只是补充下一步指令"
                    "就别传。默认 false。"));
};

struct WatchSessionArgs {
  // Repeats are dropped before the ids are counted, but a single blank item refuses the whole
  // call.
  std::vector<std::string> watch_session_ids;
  // When omitted or blank the calling session is used, and the reply marks that with
  // notifySessionIdAutoFilled.
  std::optional<std::string> notify_session_id;
  std::optional<std::uint64_t> timeout_min;
  std::optional<std::string> label;
  std::optional<bool> replace_existing;
  static constexpr const char* record_name = "WatchSessionArgs";
  static constexpr auto fields = std::make_tuple(
      mcp_tool::arg("watch_session_ids", &WatchSessionArgs::watch_session_ids,
                    "要盯的会话 id 数组（start_agent_session 的返回值 sessionId）。任一跑完就唤醒你一次，最多 20 "
                    "个。\n**要同时等多个就一次调用把 id 都传进来**（而不是每个会话各调一次）—— "
                    "这正是数组的用途：\n并行派活时一次登记，谁先跑完谁先叫你，事件里的 remaining "
                    "告诉你还剩几个没回来。\n⚠️ 但并行只适合**只读**的活（调研 / 出方案 / "
                    "审计）；改代码的活要串行派，\n子会话共用同一个 git 仓库和编译产物，同时改会互相卷进对方的改动。"),
      mcp_tool::arg("notify_session_id", &WatchSessionArgs::notify_session_id,
                    "跑完后要唤醒谁。**可以省略** —— 省略时系统自动填成**你自己**（发起本次调用的会话）。\n编排场景 "
                    "99% 就是自己，所以正常情况下别传，让系统填；传错人比不传危险得多\n（watcher 挂到别人身上 = "
                    "你永远等不到，表现为编排静默卡死到超时）。\n只有想让**别的**会话接手收口时才显式传。不能出现在 "
                    "watch_session_ids 里（自己等自己必然死等）。"),
      mcp_tool::arg("timeout_min", &WatchSessionArgs::timeout_min,
                    "超时兜底（分钟，默认 60，上限 720）。到点还没跑完就推一条 status=timeout "
                    "的事件给你，\n让你决定是继续等、催一下还是放弃，而不是无声干等。"),
      mcp_tool::arg("label", &WatchSessionArgs::label,
                    "给这批等待起的名字（如 \"第3轮-实现\"），会原样回显在唤醒事件里，帮你认出这是哪一步。"),
      mcp_tool::arg("replace_existing", &WatchSessionArgs::replace_existing,
                    "默认 **false = "
                    "追加**"
                    "：本次登记不影响你之前登记的等待（同一会话重复登记会自动去重，\n由最新那次接管，不会被叫醒两次）。"
                    "派活是一个一个派的，每派一个 watch 一次是正确用法。\n传 true = 登记前先作废你之前登记的**全部** "
                    "watcher —— 只在「之前那批彻底不关心了」\n时才用；误传会让还在跑的子会话跑完也没人被叫醒。"));
};

struct GetSessionStatusArgs {
  // Omitted and empty differ: without the argument the open tabs are listed, while [] asks for no
  // session and gets an empty list.
  std::optional<std::vector<std::string>> session_ids;
  static constexpr const char* record_name = "GetSessionStatusArgs";
  static constexpr auto fields = std::make_tuple(
      mcp_tool::arg("session_ids", &GetSessionStatusArgs::session_ids,
                    "要查的会话 id 数组。省略 = 列出所有当前开着 Tab 的会话（编排范围通常就是这些）。"));
};

struct ControlSessionArgs {
  NonBlank session_id;
  OneOf<control_actions> action;
  // Read only when the action is "key"; with another action it is ignored and the reply's key is
  // null.
  std::optional<std::string> key;
  static constexpr const char* record_name = "ControlSessionArgs";
  static constexpr auto fields = std::make_tuple(
      mcp_tool::arg("session_id", &ControlSessionArgs::session_id,
                    "目标会话 id。必须还开着 Tab —— 控制指令直写终端，没有 Tab 就无处可发\n（与 send_to_session "
                    "不同，本工具**不会**自动帮你打开：对着一个刚拉起、CLI 还在打\nbanner "
                    "的终端敲键，键会落进启动过程里，轻则无效重则打断启动）。"),
      mcp_tool::arg("action", &ControlSessionArgs::action,
                    "要做什么：\n· \"key\"       —— 发一个按键（配合 key 参数）。操作确认菜单用这个。\n· \"continue\"  "
                    "—— 发一句「继续」并回车。上下文满 / 它停下来等一个推动时用。\n· \"interrupt\" —— 发 ESC "
                    "打断当前操作。跑飞了或卡住时用。\n· \"restart\"   —— 杀掉并按原参数重启该会话的 CLI（走 resume "
                    "续接上下文）。CLI 崩了留裸 shell 时用。"),
      mcp_tool::arg("key", &ControlSessionArgs::key,
                    "action=\"key\" 时必填，可选值：enter / esc / up / down / left / right / y / n / tab / "
                    "space。\n典型用法：确认菜单默认停在第一项，要选第二项就先 down 再 enter。"));
};

// Counts distinct ids. Going over it is an error, unlike the delay, which is cut to its limit:
// silently dropping an id would leave the agent waiting for a session nobody watches.
constexpr std::size_t kMaxWatched = 20;
constexpr std::uint64_t kMaxDelaySec = 3600;
// Minutes, like the upper limit below it.
constexpr std::uint64_t kDefaultTimeoutMin = 60;
constexpr std::uint64_t kMaxTimeoutMin = 720;
// Applies to titles derived from the prompt or the folder; a title given by the caller is passed
// on at full length.
constexpr std::size_t kTitleChars = 40;

// These texts go back to the calling agent in `note` and steer what it does next, so rewording one
// changes how agents behave. They mention tools, arguments, reply fields and states by name, and a
// rename of any of those has to be carried into them.
constexpr const char* kUiNotReadyStart = "主应用 UI 未就绪，无法启动（此能力仅在 Brinvel App 运行时可用）。";
constexpr const char* kNoteBlank =
    "已请求 Brinvel 主窗口新建一个【空白会话】：会开一个新 Tab 并启动 CLI，不注入任何内容，等用户自己输入。";
constexpr const char* kNoteAutorun =
    "已请求 Brinvel 主窗口新建并启动该自主会话：会开一个新 Tab、启动 CLI、就绪后自动喂入 prompt 并回车跑。记住返回的 "
    "sessionId：查进展用 read_session_transcript(id=sessionId)，追加指令/驳回意见用 send_to_session(session_id=sessionId, "
    "…)（会排进该会话队列、等它答完自动发出，上下文不丢）。";
constexpr const char* kNotePrefill = "已请求 Brinvel 主窗口新建会话并把 prompt【只填进输入框、不提交】，等用户复核后自己回车。";

constexpr const char* kUiNotReadySend = "主应用 UI 未就绪，消息没有送出（此能力仅在 Brinvel App 运行时可用）。";
// Goes before the confirm, interrupt and queued notes, because a tab still starting up explains a
// delay that the others do not.
constexpr const char* kNoteAutoOpened =
    "该会话原本没有打开的 Tab，已自动为你打开并把消息排进队列 —— 但 CLI 需要几秒到十几秒才能启动完，消息要等它就绪才会真正"
    "写进去。别急着判断「没生效」，隔一会儿用 read_session_transcript 看 totalMessages 有没有增长。";
constexpr const char* kNoteConfirm =
    "已排入该会话的任务队列，但处于【确认模式】：需要人在队列面板点「发送下一条」才会真正发出。";
constexpr const char* kNoteInterrupt =
    "已请求【先打断再发】：若目标当下确实在输出，会先收到一个 ESC，等它停下来、终端回到空闲，这条消息再自动发出并回车（通常"
    "几秒内）。\n"
    "\n"
    "⚠️ 两件事别搞错：① interruptFirst 只表示**本次请求了打断**，不表示打断已生效 —— 目标当下若本来就不在输出，前端不会发"
    "这个 ESC（对空闲的 CLI 敲 ESC 只会清掉输入框）；② ESC 打不断的情况是存在的（CLI 卡死 / 不响应 ESC），那时消息会一直排"
    "在队列里等。隔几秒用 get_session_status 看 state 有没有从 running 变走，再用 read_session_transcript 核实。\n"
    "\n"
    "🔴 被打断意味着它正在做的事**就地作废**（改了一半的文件不会回滚）。只在确认方向错了、让它继续跑纯属浪费时才用；只是「补"
    "充下一步」就别传这个参数。";
// The plain case: the tab was not known to be closed, and neither confirmation nor interruption
// applies.
constexpr const char* kNoteQueued =
    "已排入该会话的任务队列，等它当前这轮回答完、终端回到空闲即自动发出并回车。⚠️ 这是【排队】不是【立即送达】：目标正在长时"
    "间作业时可能要等几分钟。另外目标会话必须还开着 Tab；已被关掉的会话收不到（先用 open_session 打开）。队列若因余额不足等原"
    "因被暂停，消息会一直滞留到恢复。\n"
    "\n"
    "🔴 **怎么确认真送到了**：只认 read_session_transcript 的 totalMessages 增长、或 grep 到你发的内容。**不要拿 "
    "get_session_status 的 state/queued 当送达凭证** —— queued=0 只说明「队列里没积压」，它既可能是发出去了、也可能是这条刚"
    "被取走还没写进终端；state=running 也可能是它上一轮的尾巴。刚 open_session 拉起时 CLI 还在启动，这时候发的消息要等 CLI "
    "就绪才会真正写进去。";

// Chosen ahead of the other status notes: without a report each state in the answer is "unknown",
// so advice on single states would not help.
constexpr const char* kNeverReported =
    "⚠️ 前端从未上报过运行态（Brinvel 主窗口没运行，或刚启动还没推第一份快照）—— 所有 state 都是 unknown，不能据此判断会话死"
    "活。";
// Takes the legend's place in `note` only; the legend itself still goes out in `stateLegend`.
constexpr const char* kMissingIdsNote =
    "有 id 在 missingIds 里 —— 这些会话在数据库里根本不存在（八成是 id 记错了），先用 list_sessions 核对。其余会话的 state "
    "见下方图例。";

// Explains the values session_state can return. That function makes up only unknown, dead, running
// and idle; the other words are stop codes from the window that pass through unchanged. A new stop
// code therefore reaches agents without any change to the code, but they learn how to handle it
// only if it is described here too.
constexpr const char* kStateLegend =
    "state 取值与处置：\n"
    "· running        — 正在回答。此刻发指令会排队等它答完。\n"
    "· idle           — 正常答完一轮，可以读产出、派下一步。\n"
    "· awaiting-input — **停在交互确认上**（权限弹窗 / 信任目录 / 选项菜单），它在等按键不是等文字。用 "
    "control_session(action=\"key\") 操作菜单；直接 send_to_session 发文字会被当成菜单输入把选项顶飞。\n"
    "· rate-limited   — 撞了额度 / 限流。**此时发任何指令都是白发**，等窗口重置或让用户换 API 档案。撞额度**不会**唤醒你"
    "（那条通知你也办不成事，且多半你自己的额度也一起用完了）：系统扣住不发、并保住那个 watcher，等额度恢复它把这一轮真正跑"
    "完时再叫你。所以这条只在你主动查状态时看得到 —— 知道它卡住了即可，别重派，等就是了；真等太久 watcher 的 timeout 会兜底"
    "叫你。\n"
    "· auth-expired   — 该会话的**登录掉了**（`Please run /login` / OAuth 过期）。**只有人能修**：要用户去那个 Tab 里重新登"
    "录（终端模式跑 `/login`，聊天模式点提示条上的「重新登录」），或换一个 API 档案。别重发、别催、别 "
    "control_session(continue) —— 每发一次都是瞬间再报一次同样的错，白烧一轮推理。系统已经把该会话的任务队列暂停住了（排着的"
    "消息会等在那儿不投进去），用户重新登录后在那个 Tab 里手动发一次（终端模式敲一次回车，聊天模式发一条消息）即自动恢复。\n"
    "· busy           — **它其实还在跑**（前台工具没返回，或 spinner 还在转）。这种状态**不会**唤醒你；查到它说明它还在干"
    "活，**等着就行**。别 send_to_session 去推它——会打断它自己的计划（它正等那个命令的结果继续往下做）。\n"
    "· idle-with-background — 这一轮**停了**（回到空输入框），但屏幕状态行上还挂着没回收的后台 shell。🔴 那个 shell 有两种"
    "完全相反的含义，**屏幕上分不开，只有你能分**：①忘了收的垃圾进程（起了 serve / dev server 没收尾）——这一轮就是正常跑完"
    "的，照常读产出、派下一步；②它自己起的后台构建 / 探针，跑完会把它叫醒接着做一大段——这时催它会打断计划。分辨方法："
    "read_session_transcript 看它最后一段在等什么、收没收尾，配合产出本身（该落的文件 / 提交在不在）。🔴 **别因为这条就默认它"
    "失败了要重发**——大多数情况是①，产出是完整的。判定是②时别发消息，**必须重新 watch_session** 才等得到它下一次归位（watcher "
    "是一次性的，叫醒你这一次就已经把它消耗掉了，不补挂就再也没人叫醒你）。\n"
    "· retrying       — 请求失败，CLI **正在自己倒计时重试**，这一轮还没结束。催它、重发都没用（它本来就在重试）。处于此状"
    "态的会话**不会**唤醒你；查到它说明它还在重试中，等着即可，久久不成才要让用户查网络 / 换档案。\n"
    "· failed         — 这一轮**失败了**（API 报错 / 连接中断），**它没有产出** —— 别去读 transcript 找成果，那里只有报错。"
    "这与「跑完了」是两回事：任务根本没做。用 send_to_session 把这一步原样重发（上下文还在，不必新开）；连续失败多次多半是网络"
    "或档案问题，要让用户介入。\n"
    "· context-full   — 上下文吃紧，CLI 在等一个「继续」或建议 /compact。用 control_session(action=\"continue\") 推它一"
    "把。\n"
    "· crashed        — CLI 已退出，PTY 里只剩裸 shell，发消息只会被 shell 当命令执行。用 control_session(action=\"restart\") "
    "重启。\n"
    "· dead           — 没有打开的 Tab，收不到 send_to_session。先 open_session 拉起。\n"
    "· unknown        — 读不出状态。**别当成已经跑完**，先读 transcript，必要时让用户去那个 Tab 看一眼。\n"
    "其余字段：isYou=true 的那条就是**你自己**（要唤醒自己 / 给自己留言时用它，别再按标题猜）；    parentSessionId = 派它出来"
    "的会话，childSessionIds = 它派出去的子会话 ——     这两个由系统在 start_agent_session 时记账，**你的上下文被 compact 压掉"
    "后靠它们重建整棵编排树**；    queued>0 = 还有消息排在队列没发出；paused=true = 队列被暂停（如余额不足），投进去会滞留；"
    "stopDetail = 屏幕上支撑该判定的那一行原文；idleSec = 快照时刻已静默多少秒（当前值 = idleSec + snapshotAgeSec）；"
    "snapshotAgeSec = 这份运行态数据有多旧（秒）。\n"
    "🔴 contextPercent（上下文占用 0–100，空=测不到）—— **派下一步前先看它**，它决定该复用还是另开：\n"
    "· < 50  —— 可以复用：send_to_session 让它接着干，省掉一次固定前缀（CLAUDE.md + 技能表 + MCP 工具定义）的开销，它也不必重"
    "新理解上下文。\n"
    "· 50–70 —— 只有「下一步确实要用到它这一步的上下文」（改同一批文件 / 要用它刚得出的结论）才复用；否则 start_agent_session "
    "另开。\n"
    "· > 70  —— **一律另开**。再塞下去会触发 compact，那会把它前面几步的产出一起压没，比另开还糟。\n"
    "⚠️ 另开不等于丢信息：你已经 read_session_transcript 读过它的产出了，把关键结论写进新会话的任务书即可 —— 承接上下文的责任"
    "在**你的任务书**，不在会话连不连续。\n"
    "⚠️ 「实现 → 验收」这一跳**必须另开**，与占用多少无关：验收方看过实现方的全部思路和自辩就会被带偏，而独立复核正是异构验收"
    "的全部价值。\n"
    "🔴 判断会话死活**只信本工具**。别拿 read_session_transcript 的内容去推运行态 —— 「末条是工具调用、没有收工总结」既可能是它"
    "还在干活，也可能是它已经停了，transcript 分不出这两者。";

// Returned as an error when no id was given and the caller is not known either, so there is nobody
// to wake.
constexpr const char* kMissingNotify =
    "缺少 notify_session_id 参数（跑完后要唤醒谁——编排场景就是你自己这个会话的 id）。             本该由系统自动填成你自己"
    "（BRINVEL_SESSION_ID），但这次没拿到 ——              多半是你的 CLI 不是由 Brinvel 启动的（外部终端直接跑的），或是 "
    "Brinvel 的 MCP 接入不是 stdio 形态、codex 版本过旧（这两种情况下 Codex 拿不到身份）。             此时请显式传入：先 "
    "list_sessions 找到你自己那条会话的 id。";
// Sent only together with a non-empty alreadyIdle list; otherwise both fields are null.
constexpr const char* kAlreadyIdleWarning =
    "⚠️ 上面 alreadyIdle 里的会话**此刻就是空闲的**（没在跑、队列也空），很可能在你登记之前就已经跑完了 —— 唤醒只认「从跑到"
    "停」的跳变，已经停住的不会再触发一次。这几个**不会**给你挂 watcher（挂了也是死等），系统会立刻给你补推一条 status=idle 的"
    "事件。所以：别等它们，现在就 read_session_transcript 读产出做裁决。其余会话的 watcher 已正常登记。";
constexpr const char* kNoteWatching =
    "已登记。🔴 现在**就停下别再动了**——不要轮询、不要反复 read_session_transcript 问「好了吗」，那样纯烧 token。被盯的会话每"
    "跑完一个，Brinvel 会自动把一条 [AGENT-EVENT] 消息发进你的输入框把你叫醒（每个会话各叫一次）。醒来后再读产出、做裁决、派下"
    "一步（派之前先看 contextPercent 定「复用还是另开」，判据见 get_session_status 的 stateLegend），并**对新派的活再调一次本工"
    "具**。本工具默认是**追加**：再调一次只会新增等待，不会动你之前登记的（要显式作废才传 replace_existing=true）。同一个会话重"
    "复登记会自动去重，不会被叫醒两次。超时／目标会话被关掉也会推事件通知你，不会让你无声干等。另：被盯的会话若 90 秒内一次都"
    "没开始跑（CLI 起不来 / 没登录 / key 失效 / 额度耗尽 / 卡在权限弹窗），会提前推一条 status=stalled 的事件叫你，不必等到 "
    "timeout_min。";
constexpr const char* kUiNotReadyWatch = "主应用 UI 未就绪，watcher 没登记上（此能力仅在 Brinvel App 运行时可用）。";
constexpr const char* kUiNotReadyControl = "主应用 UI 未就绪，控制指令没有送出（此能力仅在 Brinvel App 运行时可用）。";

// Writes the separator before an item once there is text: {"a", "b"} with " / " gives "a / b", and
// an empty list gives an empty string.
std::string joined(const std::vector<std::string>& items, const std::string& sep) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += sep;
    out += i;
  }
  return out;
}

// An absent value becomes JSON null, so the key stays in the reply and agents see the same shape
// each time.
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

// The trimmed id of the calling session, or none when it is absent or blank. Three things rest on
// it: the default provider of a new session, the parent recorded for it, and whom a watch wakes.
// Callers of this function all have a path for none, since a client started outside the app may
// carry no identity.
std::optional<std::string> caller_id(const ToolContext& ctx) {
  if (!ctx.caller_session_id) return std::nullopt;
  std::string t(text::trim(*ctx.caller_session_id));
  if (t.empty()) return std::nullopt;
  return t;
}

// Loads the full session list anew for each call, so ids are checked against the current database
// and not against the runtime report. A missing database and a failed query both end as tool
// errors, which TRY_ASSIGN hands straight back to the agent.
Result<std::vector<Session>, ToolError> library(const ToolContext& ctx) {
  if (!ctx.db) return mcp_tool::tool_error("数据库不可用");
  auto list = sessions::db_list_sessions(*ctx.db);
  if (!list.ok()) return mcp_tool::storage_error(list.error());
  return std::move(list).value();
}

// The returned pointer refers into `list`, so the caller has to keep the list alive and unchanged
// while it uses the session. The handlers do so by holding it in a local until the reply is built.
const Session* find_session(const std::vector<Session>& list, const std::string& id) {
  for (const auto& s : list)
    if (s.id == id) return &s;
  return nullptr;
}

// A session of the library by id whose provider is not blank; a failing query counts as none.
std::optional<std::string> provider_of(const ToolContext& ctx, const std::optional<std::string>& id) {
  if (!id || !ctx.db) return std::nullopt;
  auto found = sessions::db_get_session(*ctx.db, *id);
  // A failed lookup is not reported, because the answer only serves as a default:
  // start_agent_session simply goes on to its next candidate.
  if (!found.ok() || !*found) return std::nullopt;
  const auto& p = (*found)->provider_id;
  if (text::trim(p).empty()) return std::nullopt;
  // Trimming serves the blank test only; the stored value is returned as it is.
  return p;
}

// Uses the first line of the prompt, or the folder's name when there is no prompt. "Fix login\nSee
// the log" gives "Fix login", and "/work/app/" gives "app". Either way a result that trims to
// nothing is replaced by a fixed title, so the session never shows up nameless.
std::string derive_title(const std::optional<std::string>& prompt, const std::string& project_path) {
  if (prompt) {
    std::string_view first(*prompt);
    // Without a newline find returns npos, and substr then keeps the whole prompt.
    first = first.substr(0, first.find('\n'));
    std::string t(providers::take_chars(text::trim(first), kTitleChars));
    return t.empty() ? "自主会话" : t;
  }
  // Trailing slashes have to go, because filename() of "/work/app/" is empty. The loop stops at
  // one character, so "/" stays "/", whose filename is empty and leads to the fixed title.
  std::string path = project_path;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::string last = std::filesystem::path(path).filename().string();
  std::string t(providers::take_chars(text::trim(last), kTitleChars));
  return t.empty() ? "新会话" : t;
}

// Refuses a provider that could not run on this machine, so the agent is told at once and does not
// wait on an empty tab. It needs the tool table to judge by, and lets the start go ahead when it
// has none.
Status<ToolError> check_provider(const ToolDeps& deps, const std::string& provider_id) {
  if (!deps.cli_tools) return ok_unit();
  auto tools = deps.cli_tools();
  // A failed query or an empty table says nothing about what is installed, so it must not block
  // the start.
  if (!tools.ok() || tools->empty()) return ok_unit();
  std::vector<std::string> installed;
  bool known = false, usable = false;
  for (const auto& t : *tools) {
    // A tool counts as installed when its row carries a version that is not blank; a row alone
    // only makes the id known.
    bool present = t.version && !text::trim(*t.version).empty();
    if (present) installed.push_back(t.id);
    if (t.id == provider_id) {
      known = true;
      // If several rows share the id, one with a version is enough.
      usable = usable || present;
    }
  }
  std::string list = joined(installed, " / ");
  // Unknown and not installed are kept apart because the remedies differ: a misspelt id has to be
  // corrected, while a known tool has to be installed or exchanged for one in the list.
  if (!known) return ToolError{ToolError::Kind::Error, "未知的 provider_id「" + provider_id + "」（八成是拼写错了）。当前可用的是：" + list};
  if (!usable)
    return ToolError{ToolError::Kind::Error, "「" + provider_id +
                                  "」在这台机器上没检测到，起了也是空 Tab —— 会话永远不会开始跑，你会一直等到 watcher 超时。"
                                  "改用已装的：" +
                                  (installed.empty() ? std::string("（一个都没检测到，去设置页点一次工具检测）") : list) +
                                  "，或先去 Brinvel 设置里装上它。"};
  return ok_unit();
}

// Settles folder, provider, model, title and launch arguments in turn, and emits a single event
// once all of them hold. A refusal on the way therefore opens no tab and records no parent. The
// session's id is made here and not by the window, so that the event, the tree and the reply can
// all use it without waiting for an answer.
ToolResult start_agent_session(const ToolDeps& deps, const ToolContext& ctx, const StartAgentSessionArgs& a) {
  auto prompt = nonblank(a.prompt);
  const std::optional<std::string> project = a.project_path.value;
  // With an error code is_directory does not throw on a folder it cannot examine; it returns
  // false, and the call ends as "not a valid directory".
  std::error_code ec;
  // The window starts the agent there; a relative path would name a folder of the host's own.
  if (!std::filesystem::path(*project).is_absolute() || !std::filesystem::is_directory(*project, ec))
    return ToolError{ToolError::Kind::NotFound, "project_path 不是有效目录: " + *project};

  // The first candidate that is not blank wins: the argument, the calling session's provider, the
  // provider of the session active in the window, then Claude. An agent running in a codex session
  // that names no provider thus starts another codex session. The caller comes before the active
  // session because the user may be looking at an unrelated tab.
  std::string provider;
  if (auto p = nonblank(a.provider_id)) provider = *p;
  else if (auto c = provider_of(ctx, caller_id(ctx))) provider = *c;
  else if (auto a = provider_of(ctx, deps.active_session ? deps.active_session() : std::nullopt)) provider = *a;
  else provider = std::string(agents::kClaude.id);
  // Checks the settled provider, so an inherited or fallback one must be installed just as a named
  // one must.
  TRY(check_provider(deps, provider));

  auto model = nonblank(a.model);
  // Refused here, before a tab opens for a launch the builder would refuse.
  if (const agents::Agent* agent = agents::find(provider); agent && model)
    if (auto fits = agents::value_fits(*agent, agents::ValueKind::Model, *model); !fits.ok())
      return ToolError{ToolError::Kind::Denied, fits.error().text()};
  std::string title = nonblank(a.title).value_or(derive_title(prompt, *project));
  bool auto_submit = a.auto_submit.value_or(true);
  // Without the user's leave an agent starts with its own approvals, which
  // the user answers in the window: any agent holding the token could
  // otherwise run agents that ask nothing, in any folder.
  const bool bypass = mcp_tool::approval_bypass_allowed(ctx);
  // The flag that skips approvals is a default only with the user's leave; otherwise the default
  // is no arguments at all.
  std::string cli_args = bypass ? default_cli_args(provider) : std::string();
  // Tests whether the argument is present, not whether it is blank: an explicit "" has to clear
  // the default flag, and nonblank would turn it into "not given". Text that is given replaces the
  // default and is not added to it, so with leave granted "--model x" launches without the bypass
  // flag.
  if (a.cli_args) cli_args = std::string(text::trim(*a.cli_args));
  // The window starts the agent with these words as its argument vector; no shell ever reads them.
  auto argv = split_cli_args(cli_args);
  // Words are needed for both the check below and the launch, so a line that cannot be split ends
  // the call here.
  if (!argv.ok()) return mcp_tool::tool_error(argv.error().text());
  // Without that leave only the provider's declared options pass: a list of
  // what skips approvals would miss the next spelling.
  if (auto word = bypass ? std::nullopt : refused_cli_word(provider, *argv))
    return ToolError{ToolError::Kind::Denied, "cli_args 里的「" + *word +
                                   "」不在该 CLI 可直接传的参数里（模型、推理强度之类）；用户没有在 Brinvel「设置 → "
                                   "代理启动的代理」里允许跳过审批，其它参数一律不收。"
                                   "去掉它再试：新会话会保留自己的审批，由用户在窗口里确认。"};
  // The window types it into the agent as a person would: it must stay a
  // prompt and never switch the agent into its shell or command mode.
  std::optional<std::string> typed;
  // Stays absent for a blank session, so the event carries no text to type.
  if (prompt) typed = agents::typed_prompt(provider, *prompt);

  std::string session_id = uuid::new_v4();
  bool started = false;
  if (ctx.emit) {
    // The members are filled by position, so this order has to follow CreateSessionRequest.
    // Provider, id and title are neighbouring strings, and swapping them would still compile. The
    // arguments travel twice, as the line and as its split words.
    const CreateSessionRequest request{auto_submit, cli_args, *argv,     model, *project,
                                       typed,       provider, session_id, title};
    TRY_ASSIGN(started, mcp_tool::emit_event(ctx, kCreateAgentSession, request));
    // Comes after the emit, whose error would already have returned, so a start that failed that
    // way leaves no child in the tree. Without a known caller the session simply has no parent.
    // get_session_status later reads this link in both directions, which lets an agent find the
    // sessions it started.
    if (auto caller = caller_id(ctx)) deps.state->tree.record(session_id, *caller);
  }
  // The missing prompt is tested first: with no prompt, auto_submit=false still gives "blank" and
  // not "prefill", since there is nothing to fill in.
  std::string mode = !prompt ? "blank" : (!auto_submit ? "prefill" : "autorun");
  std::string note = !started ? kUiNotReadyStart : (mode == "blank" ? kNoteBlank : (mode == "prefill" ? kNotePrefill : kNoteAutorun));
  // sessionId is null unless the start went out, although an id was already made, so an agent
  // cannot go on to message or watch a session that was never requested.
  return Json{{"cliArgs", cli_args},
              {"mode", mode},
              {"note", note},
              {"projectPath", *project},
              {"providerId", provider},
              {"sessionId", started ? Json(session_id) : Json()},
              {"started", started},
              {"title", title}};
}

// Makes sure the session exists, asks for its tab to be opened if it is closed, and then asks the
// window to queue the message. `queued` speaks of the request alone: whether the agent has read
// the text shows only in its transcript.
ToolResult send_to_session(const ToolDeps& deps, const ToolContext& ctx, const SendToSessionArgs& a) {
  const auto id = nonblank(a.session_id.value);
  const auto message = nonblank(a.message.value);
  TRY_ASSIGN(auto list, library(ctx));
  // `s` points into `list` and is used until the reply is built, so the list has to stay in scope.
  const Session* s = find_session(list, *id);
  if (!s)
    return ToolError{ToolError::Kind::NotFound, "会话 " + *id + " 不存在（先用 list_sessions 确认 id，或用 start_agent_session 新开一个）"};

  bool auto_opened = false;
  // Only a tab known to be closed is opened. Before the first report the answer is Unknown, and
  // the message is queued without an open request.
  if (deps.state->runtime.alive(*id) == Liveness::Closed) {
    if (!ctx.emit)
      return mcp_tool::tool_error("会话 " + *id +
                                  " 没有打开的 Tab，而主应用 UI 未就绪、无法自动打开 —— 消息发不出去。等 Brinvel 主窗口起来后重试。");
    // Has to go out before the message event, so that the window is asked for the tab first and
    // for the queueing after. If it fails the call ends, and no message is queued for a tab that
    // may not come up.
    auto r = ctx.emit({mcp_tool::kOpenSessionInMain, {*id}});
    if (!r.ok()) return mcp_tool::tool_error("自动打开会话失败: " + r.error().text());
    auto_opened = true;
  }
  // An omitted delay gives 0, and 5000 gives 3600. The reply carries the resulting value, so the
  // agent can see that its number was lowered.
  std::uint64_t delay = std::min<std::uint64_t>(a.delay_sec.value_or(0), kMaxDelaySec);
  bool confirm = a.require_confirm.value_or(false);
  std::string mode = confirm ? "confirm" : "auto";
  // A tab that was only just requested has a CLI still starting, and an ESC would land in its
  // startup. The request to interrupt is dropped in that case and the message just waits in the
  // queue.
  bool interrupt_first = a.interrupt_first.value_or(false) && !auto_opened;

  bool queued = false;
  if (ctx.emit) {
    // Typed into the agent: a prompt, never a shell line or a command of the agent's.
    const EnqueueRequest request{delay, interrupt_first, agents::typed_prompt(s->provider_id, *message), mode, *id};
    // An error returns from here at once; an open request already sent above is not taken back.
    TRY_ASSIGN(queued, mcp_tool::emit_event(ctx, kEnqueueToSession, request));
  }
  // The first match decides. With both require_confirm and interrupt_first the agent gets the
  // confirm note, because nothing is sent until a person releases it, while interruptFirst in the
  // reply remains true.
  std::string note = !queued          ? kUiNotReadySend
                     : auto_opened    ? kNoteAutoOpened
                     : confirm        ? kNoteConfirm
                     : interrupt_first ? kNoteInterrupt
                                       : kNoteQueued;
  return Json{{"autoOpened", auto_opened}, {"delaySec", delay}, {"interruptFirst", interrupt_first},
              {"mode", mode},              {"note", note},      {"provider", s->provider_id},
              {"queued", queued},          {"sessionId", s->id}, {"title", s->title}};
}

// Builds one row from three sources: title, model, folder and update time from the database,
// activity from the report copy, and family links from the tree. The copy is passed in so that the
// rows of one answer describe the same moment; the tree is read live.
Json status_object(const ToolDeps& deps, const Session& s, const RuntimeCopy& copy, const ToolContext& ctx) {
  // Stays empty when the report lacks the session. The row then shows queued 0 and paused false
  // with null for the measured values, and its state, "dead" or "unknown", tells that these are
  // not readings.
  std::optional<RuntimeEntry> entry;
  if (auto it = copy.report.sessions.find(s.id); it != copy.report.sessions.end()) entry = it->second;
  Json children = Json::array();
  for (const auto& c : deps.state->tree.children_of(s.id)) children.push_back(c);
  Json context;
  // Rounds to one decimal: 47.26 becomes 472.6, then 473, then 47.3. Without a measurement the
  // value stays null, which agents must not take for 0.
  if (entry && entry->context_percent) context = std::round(*entry->context_percent * 10.0) / 10.0;
  return Json{{"childSessionIds", children},
              {"contextPercent", context},
              {"idleSec", entry && entry->idle_sec ? Json(*entry->idle_sec) : Json()},
              {"isYou", ctx.caller_session_id && *ctx.caller_session_id == s.id},
              {"model", s.model},
              {"parentSessionId", opt(deps.state->tree.parent_of(s.id))},
              {"paused", entry ? entry->paused : false},
              {"projectPath", opt(s.project_path)},
              {"provider", s.provider_id},
              {"queued", entry ? entry->queued : 0},
              {"sessionId", s.id},
              {"state", session_state(entry, copy.reported_at.has_value())},
              {"stopDetail", entry ? opt(entry->stop_detail) : Json()},
              {"title", s.title},
              {"updatedAt", s.updated_at}};
}

// Answers for the ids asked for, or for the open tabs when none are named. It emits nothing and
// changes no state.
ToolResult get_session_status(const ToolDeps& deps, const ToolContext& ctx, const GetSessionStatusArgs& a) {
  TRY_ASSIGN(auto list, library(ctx));
  std::optional<std::vector<std::string>> requested;
  if (a.session_ids) {
    // Set before the items are read, so a list that is empty or holds only blanks still counts as
    // a request and does not fall back to listing the open tabs. Blank items are skipped here,
    // whereas watch_session refuses them.
    requested.emplace();
    for (const auto& e : *a.session_ids)
      if (auto t = nonblank(e)) requested->push_back(std::move(*t));
  }
  // Taken once, so the rows, the age and the watcher lists below stem from one report even if a
  // new one arrives meanwhile. The runtime's lock is held only while copying.
  RuntimeCopy copy = deps.state->runtime.copy();
  Json out = Json::array();
  Json missing = Json::array();
  if (requested) {
    // Follows the order of the request, and an id given twice yields two rows. A session that
    // exists but has no tab still gets a row, with state "dead" once a report has come in;
    // missingIds is only for ids the database does not know.
    for (const auto& id : *requested) {
      if (const Session* s = find_session(list, id)) out.push_back(status_object(deps, *s, copy, ctx));
      else missing.push_back(id);
    }
  } else {
    // Goes through the database and not through the report, so a reported tab without a stored
    // session is left out. Before the first report no entry is alive and the list is empty, which
    // the note then explains.
    for (const auto& s : list) {
      auto it = copy.report.sessions.find(s.id);
      if (it != copy.report.sessions.end() && it->second.alive) out.push_back(status_object(deps, s, copy, ctx));
    }
  }
  Json age;
  // The steady clock keeps the age right when the system time is changed. Whole seconds are cut
  // off, not rounded, so 4.9 seconds give 4; with no report the age stays null.
  if (copy.reported_at)
    age = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - *copy.reported_at).count());
  // Never reported comes first, then missing ids, then the legend.
  std::string note = !copy.reported_at ? kNeverReported : (!missing.empty() ? kMissingIdsNote : kStateLegend);
  return Json{{"missingIds", missing},
              {"note", note},
              {"sessions", out},
              {"snapshotAgeSec", age},
              {"stateLegend", kStateLegend},
              {"watcherEvents", copy.report.watcher_events},
              {"watchers", copy.report.watchers},
              {"yourSessionId", opt(ctx.caller_session_id)}};
}

// Validates the whole request before anything is emitted, so one bad id registers no watcher at
// all and the agent can repeat the call without leaving half of it behind. The checks that need
// only the arguments come before the database is read.
ToolResult watch_session(const ToolDeps& deps, const ToolContext& ctx, const WatchSessionArgs& a) {
  std::vector<std::string> ids;
  for (const auto& e : a.watch_session_ids) {
    auto t = nonblank(e);
    // A blank item is refused and not skipped: otherwise the agent would believe it waits for more
    // sessions than are watched.
    if (!t) return mcp_tool::tool_error("watch_session_ids 里含空项或非字符串");
    // Keeps the first occurrence and the given order, and compares the ids as nonblank returns
    // them.
    if (std::find(ids.begin(), ids.end(), *t) == ids.end()) ids.push_back(std::move(*t));
  }
  if (ids.empty()) return mcp_tool::tool_error("watch_session_ids 不能为空");
  // Comes after duplicates are dropped: 21 entries with one repeated are 20 ids and pass.
  if (ids.size() > kMaxWatched)
    return mcp_tool::tool_error("一次最多盯 " + std::to_string(kMaxWatched) + " 个会话，收到 " + std::to_string(ids.size()));

  // Tells the agent that `notifySessionId` in the reply is its own id and not one it passed.
  bool auto_filled = false;
  std::string notify;
  if (auto n = nonblank(a.notify_session_id)) {
    notify = *n;
  } else if (auto c = caller_id(ctx)) {
    notify = *c;
    auto_filled = true;
  } else {
    return mcp_tool::tool_error(kMissingNotify);
  }
  // Runs after the recipient is settled, so it also catches an agent that leaves notify_session_id
  // out and lists itself among the watched.
  if (std::find(ids.begin(), ids.end(), notify) != ids.end())
    return mcp_tool::tool_error("notify_session_id 不能出现在 watch_session_ids 里（自己等自己必然死等）");
  TRY_ASSIGN(auto list, library(ctx));
  if (!find_session(list, notify)) return ToolError{ToolError::Kind::NotFound, "notify_session_id " + notify + " 不存在"};
  for (const auto& id : ids)
    if (!find_session(list, id))
      return ToolError{ToolError::Kind::NotFound, "watch_session_ids 里的 " + id + " 不存在（先用 list_sessions 核对 id）"};
  // Only the recipient needs an open tab, as the wake-up is typed there; a watched session without
  // one is not refused here. Unknown passes, so a call made before the first report is still
  // registered.
  if (deps.state->runtime.alive(notify) == Liveness::Closed)
    return mcp_tool::tool_error("notify_session_id " + notify + " 当前没有打开的 Tab，唤醒事件无处投递（登记了也是白等）。先用 open_session(id=\"" +
                                notify + "\") 把它打开再登记。");

  // An omitted timeout becomes 60 minutes, and the bounds handed over are 1 and 720. The reply
  // returns the resulting value.
  std::uint64_t timeout_min = mcp_tool::clamped(a.timeout_min, kDefaultTimeoutMin, 1, kMaxTimeoutMin);
  std::string label = nonblank(a.label).value_or("");
  bool replace = a.replace_existing.value_or(false);

  Json already = Json::array();
  for (const auto& id : ids) {
    auto e = deps.state->runtime.entry(id);
    // Finds sessions that have most likely finished before the watch begins, which would give no
    // further change from running to stopped. ever_completed is what tells them from a fresh
    // session: a tab just opened also has responding=false and queued=0, but with
    // everCompleted=false it is still expected to start and is not listed. Sessions without an
    // entry are left out as well, since nothing is known about them.
    if (e && e->alive && !e->responding && e->queued == 0 && e->ever_completed) already.push_back(id);
  }

  std::string watcher_id = uuid::new_v4();
  bool watching = false;
  if (ctx.emit) {
    // All ids are sent, including those found idle above: that list only informs the agent and
    // takes nothing out of the request. As with the start request, the values are filled by
    // position.
    const WatchRequest request{label, notify, replace, timeout_min, {ids.begin(), ids.end()}, watcher_id};
    TRY_ASSIGN(watching, mcp_tool::emit_event(ctx, kWatchSessions, request));
  }
  bool any_idle = !already.empty();
  // watcherId is null when nothing was registered, and the two alreadyIdle fields are null, not
  // empty, when no session was found idle.
  return Json{{"alreadyIdle", any_idle ? already : Json()},
              {"alreadyIdleWarning", any_idle ? Json(kAlreadyIdleWarning) : Json()},
              {"label", label},
              {"note", watching ? kNoteWatching : kUiNotReadyWatch},
              {"notifySessionId", notify},
              {"notifySessionIdAutoFilled", auto_filled},
              {"replacedExisting", replace},
              {"timeoutMin", timeout_min},
              {"watchSessionIds", ids},
              {"watcherId", watching ? Json(watcher_id) : Json()},
              {"watching", watching}};
}

// Sends a key or command past the message queue, which is why a closed tab is an error here and is
// not opened as in send_to_session: a key sent to a CLI that is still starting would fall into its
// startup.
ToolResult control_session(const ToolDeps& deps, const ToolContext& ctx, const ControlSessionArgs& a) {
  const auto id = nonblank(a.session_id.value);
  const std::optional<std::string> action = a.action.value;
  // Filled only for the "key" action, so the event and the reply carry no key for the other three.
  std::optional<std::string> key;
  if (*action == "key") {
    std::string names = joined(gateway::supported_key_names(), " / ");
    auto given = nonblank(a.key);
    if (!given) return mcp_tool::tool_error("action=\"key\" 必须带 key 参数，可选：" + names);
    // ASCII letters are lowered, so "Enter" is accepted as "enter"; the event and the reply both
    // carry the lowered name.
    const std::string lower = text::fold_ascii(*given);
    // The lookup serves only as a test that the name is supported. The event carries the name, not
    // the sequence it stands for. Listing the supported names in the error lets the agent correct
    // itself in one step.
    if (!gateway::key_name_to_sequence(lower)) return mcp_tool::tool_error("不支持的按键「" + lower + "」，可选：" + names);
    key = lower;
  }
  TRY_ASSIGN(auto list, library(ctx));
  const Session* s = find_session(list, *id);
  if (!s) return ToolError{ToolError::Kind::NotFound, "会话 " + *id + " 不存在（先用 list_sessions 核对 id）"};
  // Refuses only a tab known to be closed; before the first report the command is sent on.
  if (deps.state->runtime.alive(*id) == Liveness::Closed)
    return mcp_tool::tool_error("会话 " + *id + " 当前没有打开的 Tab，控制指令无处可发。先 open_session(id=\"" + *id +
                                "\") 打开、等它起来（get_session_status 看到 state 不再是 dead）再控制。");
  bool sent = false;
  if (ctx.emit) {
    // The order is action, key, session id, with the key possibly absent.
    TRY_ASSIGN(sent, mcp_tool::emit_event(ctx, kControlSession, {*action, key, *id}));
  }
  std::string note = sent ? "已向该会话的终端直接发出「" + *action + "」" + (key ? "（按键 " + *key + "）" : std::string()) +
                                "。⚠️ 这是**直写终端**、不排队、不等空闲，也**没有回执** —— 发出去了不代表 CLI 按预期反应了。隔几秒用 "
                                "get_session_status(session_ids=[\"" +
                                *id + "\"]) 看 state 是否变了、或 read_session_transcript 看正文，别默认它成功了。"
                          : std::string(kUiNotReadyControl);
  return Json{{"action", *action}, {"key", opt(key)},      {"note", note},        {"provider", s->provider_id},
              {"sent", sent},      {"sessionId", s->id}, {"title", s->title}};
}

}  // namespace

// Turns a report entry into the state word agents act on; the order of the tests matters. Without
// any report it is "unknown", since a missing entry proves nothing yet, whereas after one a
// missing entry means "dead". A closed tab is "dead" even if its entry still says responding, and
// a running session is "running" whatever stop reason remains from its previous turn.
std::string session_state(const std::optional<RuntimeEntry>& entry, bool reported) {
  if (!reported) return "unknown";
  if (!entry || !entry->alive) return "dead";
  if (entry->responding) return "running";
  // Having no stop reason is treated like "finished", so a session that is open and quiet reads as
  // "idle".
  if (!entry->stop_reason || *entry->stop_reason == "finished") return "idle";
  // Other codes pass through as they are: a stop_reason of "crashed" gives the state "crashed".
  return *entry->stop_reason;
}

// Returns the flag with which the provider skips its approvals, so it may be used only after the
// user's leave was checked, as start_agent_session does. An unknown provider gives an empty
// string, meaning no flag.
std::string default_cli_args(const std::string& provider_id) {
  const agents::Agent* agent = agents::find(provider_id);
  return agent ? std::string(agent->approval_bypass_flag) : std::string();
}

// Returns the first word that may not be passed, or none when the whole line is acceptable. It is
// consulted only when the user has not allowed approvals to be skipped.
std::optional<std::string> refused_cli_word(const std::string& provider_id, const std::vector<std::string>& argv) {
  const agents::Agent* agent = agents::find(provider_id);
  // An unknown provider has no declared options to compare with, so its first word is refused
  // whatever it is, and only an empty argument list passes.
  if (!agent) return argv.empty() ? std::nullopt : std::optional<std::string>(argv.front());
  return agents::refused_launch_word(*agent, argv);
}

void register_agent_session_tools(mcp_tool::ToolRegistry& registry, ToolDeps deps) {
  // The handlers are called long after this function has returned, so the dependencies move into
  // one shared, constant object that each bound handler keeps alive.
  auto shared = std::make_shared<const ToolDeps>(std::move(deps));
  // Adapts a handler with three parameters to the two the registry calls it with. The argument
  // type A is deduced from the handler, so it must be the same record that is named in tool<...>
  // next to it.
  auto bind = [shared]<class A>(ToolResult (*fn)(const ToolDeps&, const ToolContext&, const A&)) {
    return [shared, fn](const ToolContext& ctx, const A& a) { return fn(*shared, ctx, a); };
  };
  // The description is what an agent reads when choosing a tool, so it repeats the defaults, modes
  // and reply fields of the handler in words. Nothing ties the two together: a new reply field or
  // a changed default has to be added to this text by hand.
  registry.add(mcp_tool::tool<StartAgentSessionArgs>(
                   "start_agent_session",
                   "在 Brinvel 里【新建并启动一个会话】。三种用法：① 带 prompt（默认）= 自主会话，CLI "
                   "就绪后自动喂入并回车，会话据此自主开跑；② 带 prompt + auto_submit=false = "
                   "只把提示词填进输入框不提交，等用户复核后自己回车；③ 不带 prompt = 只开一个【空白会话】（建会话 + "
                   "开 Tab + 启 CLI，不输入任何内容），用户说「帮我开个会话 / 在 X "
                   "项目开个新会话」但没给任务时走这条。改动型 + 副作用大：会在 Brinvel 开新 Tab 启动真实 CLI "
                   "并自动执行提示词。默认保留新会话自己的审批（危险操作停下等用户确认）；只有用户在设置里允许时才按 "
                   "provider 注入跳审批标志。要并行跑多个任务就多次调用本工具（每次不同 project_path + "
                   "prompt），但**并行只适合只读的活**（分头调研 / 各出一版方案 / "
                   "审计）；**改代码的活要一个一个串行派** —— 子会话共用同一个 git "
                   "仓库和编译产物，同时改会互相卷进对方的改动，还会让「产物真的重建了吗」这条验收判据失效。参数：promp"
                   "t(可省,任务提示词；省略=开空白会话) / project_path(必填,工作目录绝对路径,通常=目标项目根) / "
                   "auto_submit(可选,默认true=注入后自动回车；false=只填不发) / "
                   "title(可选,省略=有prompt取其首行、无prompt取项目目录名) / provider_id(可选,**省略=跟调用方所在 CLI "
                   "一致**,拿不到才回落 claude-code；要换一家就显式传) / model(可选) / "
                   "cli_args(可选,省略=保留审批，用户允许时才跳审批；传自定义=覆盖，未获允许的跳审批标志被拒绝)。返回 "
                   "{ started, sessionId, title, projectPath, providerId, cliArgs, mode, note "
                   "}；mode=blank(空白)/prefill(只填不发)/autorun(自主跑)；started=false 表示 Brinvel "
                   "主窗口当前未运行（无法启动，此时 sessionId 为 null）。🔴 **务必记住返回的 "
                   "sessionId**：它就是这个新会话的 id，查进展用 "
                   "read_session_transcript(id=sessionId)、追加指令/驳回意见用 send_to_session(session_id=sessionId, "
                   "…)。别再靠 title 去 list_sessions 里模糊匹配——并行开多个会话时标题可能重名，必然认错会话。"),
               bind(start_agent_session), mcp_tool::kTaskToolAccess);
  // The text sends agents to control_session for a session stopped at a menu. The handler does not
  // check for that state itself, so this wording is what keeps a message from being typed into a
  // menu.
  registry.add(
      mcp_tool::tool<SendToSessionArgs>(
          "send_to_session",
          "往【已经在跑的会话】追加一条指令（多 Agent 编排的核心工具）。与 start_agent_session "
          "的分工：那个是「新开会话从零跑」，这个是「让某个已有会话接着干」—— 驳回返工 / 补充需求 / "
          "下一步指令必须走本工具，新开会话会让对方的上下文全丢、等于从头再来。参数：session_id(必填,目标会话id=start_"
          "agent_session 返回的 sessionId 或 list_sessions 查到的 id) / message(必填,要发过去的内容) / "
          "delay_sec(可选,默认0,投放前额外等待秒数) / require_confirm(可选,默认false;true=只排队要人点确认才发) / "
          "interrupt_first(可选,默认false;true=先 ESC 打断再发,见下)。返回 { queued, sessionId, title, provider, mode, "
          "delaySec, autoOpened, interruptFirst, note }。🔴 "
          "语义是【排队】不是【立即送达】：消息排进该会话的任务队列，等它当前这轮答完、终端回到空闲才自动发出并回车 —— "
          "目标在长作业时可能要等几分钟，别以为没生效就重复发。\n\n🔴 "
          "**往一个正在跑的会话追话，先分清你要哪一种**（这是本工具最容易用错的地方）：\n· **补充 / 派下一步 / "
          "驳回上一步** —— "
          "直接调，默认的排队语义就是对的：让它把手上这轮干完，消息自然衔接在后面。**别打断**"
          "，打断只会让它这轮白干。\n· **纠偏（「停，方向错了，改成 X」）** —— 传 "
          "**interrupt_first=true**。不传的话你这条消息会乖乖排队，等它把**错误方向**整个跑完才送到，白烧一轮 token "
          "还可能改出一堆要回滚的东西。\n· **不确定它在干嘛** —— 先 get_session_status 看 state：running "
          "才谈得上打断；idle 直接发；awaiting-input / context-full / crashed / rate-limited 一律改用 "
          "control_session（或什么都不做），见下方警告。\n\ninterrupt_first 的时序：ESC 直写终端立即送达 → "
          "目标停下来、responding 归位 → 队列守卫再等 1 秒 → 消息发出并回车，整体通常几秒内。⚠️ 返回的 "
          "interruptFirst 只表示**本次请求了打断**，不表示打断已生效：目标当下若本来就不在输出，系统不会发这个 "
          "ESC（对空闲 CLI 敲 ESC 只会清掉输入框）；目标是被自动拉起的（autoOpened=true）时也会强制跳过（CLI "
          "还在启动，敲键会落进启动过程）。ESC 也存在打不断的情况（CLI 卡死），那时消息会一直排在队列里等。🔴 **打断 = "
          "它正在做的事就地作废，改了一半的文件不会回滚** —— 只在确认方向错了时才用。目标会话没有打开的 Tab "
          "时会**自动帮你打开**（autoOpened=true），但 CLI "
          "要几秒到十几秒才启动完，消息得等它就绪才真正写进去。要确认它真的收到并执行了，隔一会儿用 "
          "read_session_transcript(id=sessionId) 看正文。\n\n⚠️ "
          "**目标停在确认菜单上时不要用本工具**"
          "：那种状态下会话恰恰是「空闲」的，队列会立刻把你的文字发进去、被当成菜单输入把选项顶飞。先 "
          "get_session_status 看 state —— 是 awaiting-input / context-full / crashed / rate-limited 就改用 "
          "control_session（或什么都不做）。"),
      bind(send_to_session), mcp_tool::kTaskToolAccess);
  // The 20 sessions and 60 minutes named here repeat kMaxWatched and kDefaultTimeoutMin and have
  // to change with them.
  registry.add(
      mcp_tool::tool<WatchSessionArgs>(
          "watch_session",
          "登记「被盯的会话一跑完，就自动把你叫醒」（多 Agent 编排的省 token 核心）。🔴 "
          "派完活后**必须**用它，然后就停下别动 —— 不要循环 read_session_transcript "
          "问「好了吗」，那是几百轮完整推理烧在看进度上，而且几小时后你的编排计划会被 compact "
          "压掉。登记后你自然进入空闲（零消耗）；被盯的会话每跑完一个，Brinvel 会自动把一条 [AGENT-EVENT] "
          "消息发进你的输入框并回车把你叫醒，你再读产出→裁决→派下一步。参数：watch_session_ids(必填,要盯的会话id数组,"
          "最多20) / notify_session_id(**可省略**,省略=系统自动填成你自己;编排里就该省略,别去猜自己的id) / "
          "timeout_min(可选,默认60,到点没完成会推 status=timeout 事件) / "
          "label(可选,这批等待的名字,会回显帮你认出是哪一步) / "
          "replace_existing(可选,**默认false=追加**,不影响你之前登记的等待;传true才作废之前全部watcher)。返回 { "
          "watching, watcherId, watchSessionIds, notifySessionId, notifySessionIdAutoFilled, timeoutMin, label, note "
          "}。返回里的 notifySessionId 就是**你自己的会话 id**——记下它，后面要用到自己身份时不必再查。⚠️ watcher "
          "是**一次性**的：触发即失效，所以每次醒来派完新活都要**重新调用本工具**"
          "登记新的等待，否则下一轮永远等不到。超时／被盯会话被关掉也会推事件，不会让你无声干等。"),
      bind(watch_session), mcp_tool::kTaskToolAccess);
  // The states listed here are a short form of kStateLegend, so a new or changed state belongs in
  // both. The fields of `watchers` and `watcherEvents` come from the window's report and are
  // passed on without being checked here.
  registry.add(
      mcp_tool::tool<GetSessionStatusArgs>(
          "get_session_status",
          "查一批会话此刻在干什么（多 Agent 编排的「眼睛」）。用途：① "
          "派活/驳回前先确认目标还活着，别对着一个已关掉的会话发指令然后干等；② 被 [AGENT-EVENT] "
          "唤醒后确认「还有几个没回来」，决定继续等还是收网。参数：session_ids(可选,要查的会话id数组;省略="
          "列出所有当前开着Tab的会话)。返回 { "
          "sessions:[{sessionId,title,isYou,parentSessionId,childSessionIds,provider,model,projectPath,state,"
          "stopDetail,idleSec,contextPercent,queued,paused,updatedAt}], missingIds, yourSessionId, snapshotAgeSec, "
          "stateLegend, note, watchers, watcherEvents }。\n\n🔴 **contextPercent "
          "决定派下一步时该「复用这个会话」还是「另开一个」**（0–100，空=测不到）：<50 可以 send_to_session "
          "复用，省掉一次固定前缀（CLAUDE.md + 技能表 + MCP 工具定义）的开销；50–70 "
          "只在下一步确实要承接这一步的上下文时才复用；>70 一律 start_agent_session 另开 —— 再塞下去会触发 "
          "compact，把它前面几步的产出一起压没，比另开还糟。「实现→验收」这一跳无论占用多少都必须另开：验收方看过实现方"
          "的自辩就会被带偏，独立复核正是异构验收的价值所在。\n\n🔴 **watcherEvents "
          "里两个字段决定「你到底有没有被叫醒过」**：delivered=false → 那条唤醒**彻底丢了**（你当时没有打开的 "
          "Tab）；blocked=true → 排进你队列了但**发不出去**（队列被暂停，通常是撞了 403 "
          "余额不足，要用户去那个终端手动敲一次回车才恢复）—— "
          "这两种情况下编排看起来都像「卡住了」，但原因和处置完全不同，别混为一谈。\nstatus=resumed "
          "表示**主窗口重载过**：那个子会话在空窗期的状态系统无法追认（完成信号只在内存里），必须自己 "
          "read_session_transcript 核实它到底跑完没有。\n\n🔴 **本工具能告诉你「你是谁」和「你派过谁」**：isYou=true "
          "的那条就是你自己（yourSessionId 同）；childSessionIds = 你用 start_agent_session "
          "派出去的子会话，parentSessionId = 派你出来的人。这份拓扑由系统记账，**你的上下文被 compact "
          "压掉、忘了派过哪些会话时，调一次本工具就能全部找回来**——不需要你自己把 id 抄在文件里。\n\n🔴 **state 不止 "
          "running/idle** —— 「不在回答」被拆成了处置完全不同的几种：running=正在回答 / idle=正常答完可派下一步 / "
          "awaiting-input=**停在确认菜单等按键**（发文字会把选项顶飞，要用 control_session action=key）/ "
          "rate-limited=撞了额度（发什么都是白发，等窗口或换档案）/ context-full=上下文满在等「继续」（control_session "
          "action=continue）/ crashed=CLI 已退出只剩裸 shell（action=restart）/ dead=没有打开的 Tab / "
          "unknown=读不出来。**每次都读返回里的 stateLegend**，它带着每个状态该怎么处置。stopDetail "
          "是屏幕上支撑该判定的那一行原文，可以自己核实。\n\n🔴 **判断会话死活只信本工具**。别拿 "
          "read_session_transcript 的内容去推运行态 —— "
          "「末条是工具调用、没有收工总结」既可能是它还在干活、也可能是它早停了，transcript "
          "分不出这两者（这是真实踩过的坑：总控据此判定「还在跑」，一路干等到超时）。\n\n⚠️ 这是只读查询，不能代替 "
          "watch_session —— 别拿它写轮询循环问「好了吗」，那正是 watch_session 要消灭的烧钱做法。"),
      bind(get_session_status), mcp_tool::kTaskToolAccess);
  // The actions and key names are written out here, while the handler accepts those in
  // control_actions and the gateway's key table; a word added there stays unknown to agents until
  // it is named here.
  registry.add(
      mcp_tool::tool<ControlSessionArgs>(
          "control_session",
          "对一个**已经停下来**的会话做直接控制：按键 / 继续 / 打断 / 重启。参数：session_id(必填) / "
          "action(必填：key|continue|interrupt|restart) / key(action=key "
          "时必填：enter|esc|up|down|left|right|y|n|tab|space)。返回 { sent, sessionId, title, provider, action, key, "
          "note }。\n\n🔴 **与 send_to_session 的分工**（搞混会让编排卡死）：send_to_session "
          "是「排队，等目标空闲才发文字」，适合派活 / 驳回 / 补充需求。但会话停在确认菜单上时它**恰恰是空闲的** —— "
          "这时 send_to_session 发的文字会被当成菜单输入把选项顶飞；而菜单要的本来就是 ↓/Enter/Esc "
          "这几个键，不是一段话。中断更是必须立刻送达，走队列等于永远送不到（目标正卡着，队列在等它空闲）。所以这几种情"
          "况一律走本工具。\n\n什么时候用哪个 action —— 先 get_session_status 看 state：\n· state=awaiting-input → "
          "action=\"key\"。确认菜单默认停在第一项，要选第二项就先 key=down 再 key=enter。\n· state=context-full → "
          "action=\"continue\"（发一句「继续」并回车）。\n· state=crashed → action=\"restart\"（按原参数重启并 resume "
          "续接上下文）。\n· 跑飞了 / 收到 status=stale 事件 → action=\"interrupt\"（发 ESC）。注意只发 ESC 不发 "
          "Ctrl+C —— 后者在 Claude 里连按两次会直接退出 CLI，连上下文一起没。ESC 打不断就让用户去那个 Tab 处理。\n· "
          "state=rate-limited → **什么都别做**，等额度窗口重置或让用户换 API 档案。\n\n⚠️ "
          "本工具**直写终端、不排队、没有回执**：sent=true 只表示指令发出去了，不表示 CLI 按预期反应了。发完隔几秒用 "
          "get_session_status 看 state 变没变，别默认成功。⚠️ 目标必须还开着 "
          "Tab（本工具**不会**自动打开：对着刚拉起、CLI 还在启动的终端敲键，键会落进启动过程里）—— state=dead 时先 "
          "open_session、等它起来再控制。"),
      bind(control_session), mcp_tool::kTaskToolAccess);
}

}  // namespace brinvel::agent_sessions
