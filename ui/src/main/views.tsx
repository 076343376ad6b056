// Every view of the main window, in rail order. The rail, the command palette
// and the view panel all read this list; a new view is one more entry here
// (and its texts in the translation tables), nothing else.
import type { ComponentType } from "react";
import {
  Bot,
  Cat,
  Mic,
  Download,
  FileCog,
  FolderKanban,
  Files,
  GitBranch,
  Gauge,
  Globe,
  MessageSquareCode,
  MemoryStick,
  MessagesSquare,
  NotebookPen,
  Network,
  PanelBottom,
  Link2,
  ListChecks,
  Plug,
  RefreshCw,
  Server,
  Settings,
  SlidersHorizontal,
  Smartphone,
  SquareTerminal,
  UserRound,
  Wrench,
} from "lucide-react";
import { answersAll, type Capabilities } from "../api/capabilities";
import { CHAT_COMMANDS, CLAUDE_SETTINGS_COMMANDS } from "../api/claudeChat";
import type { MessageKey } from "../i18n";
import { PROXY_COMMANDS } from "../api/proxies";
import { SessionsView } from "../sessions/SessionsView";
import { lazyView } from "./lazyView";
import { BROWSER_COMMANDS } from "../api/browser";
import { GIT_COMMANDS } from "../api/git";
import { REMOTE_HOST_COMMANDS } from "../api/remoteHosts";
import { STATUSLINE_COMMANDS } from "../api/statusline";
import { UPDATE_COMMANDS } from "../api/updates";
import { PET_COMMANDS } from "../api/pet";
import { VOICE_COMMANDS } from "../api/voice";
import { TerminalPanel } from "../terminals/TerminalPanel";
import { USAGE_COMMANDS } from "../api/usage";
import { QUOTA_COMMANDS } from "../api/quota";
import { FILES_COMMANDS } from "../api/files";
import { GATEWAY_COMMANDS } from "../api/gateway";
import { TASK_COMMANDS } from "../api/tasks";
import { MEMORY_COMMANDS } from "../api/memories";

// The start view is in the first chunk; every other view is fetched when it is first shown.
const AgentsView = lazyView(() => import("../agents/AgentsView").then((m) => m.AgentsView));
const CodexChatView = lazyView(() => import("../codex/CodexChatView").then((m) => m.CodexChatView));
const CodexSettingsView = lazyView(() => import("../codexConfig/CodexSettingsView").then((m) => m.CodexSettingsView));
const AgentSettingsView = lazyView(() => import("../agentConfig/AgentSettingsView").then((m) => m.AgentSettingsView));
const MemoryView = lazyView(() => import("../desktop/MemoryView").then((m) => m.MemoryView));
const McpView = lazyView(() => import("../mcp/McpView").then((m) => m.McpView));
const ChatView = lazyView(() => import("../chat/ChatView").then((m) => m.ChatView));
const ClaudeSettingsView = lazyView(() => import("../claude/ClaudeSettingsView").then((m) => m.ClaudeSettingsView));
const ProfilesView = lazyView(() => import("../profiles/ProfilesView").then((m) => m.ProfilesView));
const ProxiesView = lazyView(() => import("../proxies/ProxiesView").then((m) => m.ProxiesView));
const SyncView = lazyView(() => import("../sync/SyncView").then((m) => m.SyncView));
const RemoteHostsView = lazyView(() => import("../remote/RemoteHostsView").then((m) => m.RemoteHostsView));
const GitView = lazyView(() => import("../git/GitView").then((m) => m.GitView));
const BrowserView = lazyView(() => import("../browser/BrowserView").then((m) => m.BrowserView));
const IntegrationsView = lazyView(() => import("../integrations/IntegrationsView").then((m) => m.IntegrationsView));
const StatusLineView = lazyView(() => import("../statusline/StatusLineView").then((m) => m.StatusLineView));
const UpdatesView = lazyView(() => import("../updates/UpdatesView").then((m) => m.UpdatesView));
const PetSettingsView = lazyView(() => import("../pet/PetSettingsView").then((m) => m.PetSettingsView));
const VoiceSettingsView = lazyView(() => import("../voice/VoiceSettingsView").then((m) => m.VoiceSettingsView));
const UsageView = lazyView(() => import("../usage/UsageView").then((m) => m.UsageView));
const QuotaView = lazyView(() => import("../quota/QuotaView").then((m) => m.QuotaView));
const FilesView = lazyView(() => import("../files/FilesView").then((m) => m.FilesView));
const PhonesView = lazyView(() => import("../phones/PhonesView").then((m) => m.PhonesView));
const TasksView = lazyView(() => import("../tasks/TasksView").then((m) => m.TasksView));
const MemoriesView = lazyView(() => import("../memories/MemoriesView").then((m) => m.MemoriesView));
const SettingsView = lazyView(() => import("./SettingsView").then((m) => m.SettingsView));

export interface ViewRegistration {
  readonly id: string;
  readonly titleKey: MessageKey;
  readonly descriptionKey: MessageKey;
  /** A small SVG drawing for the rail; the title alone when absent. */
  readonly icon?: ComponentType<{ size?: number; strokeWidth?: number }>;
  /** What the panel shows (a direct or a lazy component); absent while the view is not built. */
  readonly component?: ComponentType;
  /** Commands the view cannot work without; missing from the back end's list, the view counts as not built. */
  readonly capability?: readonly string[];
  /** The view is the terminal tabs themselves, so the docked terminal panel steps aside while it shows. */
  readonly hostsTerminals?: boolean;
}

function TerminalsView() {
  return <TerminalPanel variant="full" />;
}

export const VIEWS: readonly ViewRegistration[] = [
  {
    id: "projects",
    titleKey: "view.projects.title",
    descriptionKey: "view.projects.description",
    icon: FolderKanban,
    component: SessionsView,
    capability: ["list_sessions"],
  },
  {
    id: "terminals",
    titleKey: "view.terminals.title",
    descriptionKey: "view.terminals.description",
    icon: SquareTerminal,
    component: TerminalsView,
    capability: ["pty_spawn"],
    hostsTerminals: true,
  },
  {
    id: "agents",
    titleKey: "view.agents.title",
    descriptionKey: "view.agents.description",
    icon: Bot,
    component: AgentsView,
    capability: ["detect_all_tools_cached"],
  },
  {
    id: "chat",
    titleKey: "view.chat.title",
    descriptionKey: "view.chat.description",
    icon: MessagesSquare,
    component: ChatView,
    capability: CHAT_COMMANDS,
  },
  {
    id: "codex",
    titleKey: "view.codex.title",
    descriptionKey: "view.codex.description",
    icon: MessageSquareCode,
    component: CodexChatView,
    capability: ["codex_thread_start", "codex_thread_send", "codex_approval_decide"],
  },
  {
    id: "profiles",
    titleKey: "view.profiles.title",
    descriptionKey: "view.profiles.description",
    icon: UserRound,
    component: ProfilesView,
    capability: ["list_api_profiles_in_workspace", "switch_api_profile", "test_api_profile"],
  },
  {
    id: "codexSettings",
    titleKey: "view.codexSettings.title",
    descriptionKey: "view.codexSettings.description",
    icon: SlidersHorizontal,
    component: CodexSettingsView,
    capability: ["list_codex_api_profiles", "get_codex_auth_status", "get_codex_rate_limits", "list_codex_mcp_servers"],
  },
  {
    id: "claudeSettings",
    titleKey: "view.claudeSettings.title",
    descriptionKey: "view.claudeSettings.description",
    icon: FileCog,
    component: ClaudeSettingsView,
    capability: CLAUDE_SETTINGS_COMMANDS,
  },
  {
    id: "agentSettings",
    titleKey: "view.agentSettings.title",
    descriptionKey: "view.agentSettings.description",
    icon: Wrench,
    component: AgentSettingsView,
    capability: ["list_gemini_api_profiles", "list_opencode_api_profiles", "list_pi_api_profiles"],
  },
  {
    id: "mcp",
    titleKey: "view.mcp.title",
    descriptionKey: "view.mcp.description",
    icon: Plug,
    component: McpView,
    capability: ["list_mcp_servers", "list_mcp_tokens"],
  },
  {
    id: "integrations",
    titleKey: "view.integrations.title",
    descriptionKey: "view.integrations.description",
    icon: Link2,
    component: IntegrationsView,
    capability: ["integration_status"],
  },
  {
    id: "statusline",
    titleKey: "view.statusline.title",
    descriptionKey: "view.statusline.description",
    icon: PanelBottom,
    component: StatusLineView,
    capability: STATUSLINE_COMMANDS,
  },
  { id: "updates", titleKey: "view.updates.title", descriptionKey: "view.updates.description", icon: Download, component: UpdatesView, capability: UPDATE_COMMANDS },
  { id: "pet", titleKey: "view.pet.title", descriptionKey: "view.pet.description", icon: Cat, component: PetSettingsView, capability: PET_COMMANDS },
  { id: "voice", titleKey: "view.voice.title", descriptionKey: "view.voice.description", icon: Mic, component: VoiceSettingsView, capability: VOICE_COMMANDS },
  {
    id: "proxies",
    titleKey: "view.proxies.title",
    descriptionKey: "view.proxies.description",
    icon: Network,
    component: ProxiesView,
    capability: PROXY_COMMANDS,
  },
  {
    id: "usage",
    titleKey: "view.usage.title",
    descriptionKey: "view.usage.description",
    icon: Gauge,
    component: UsageView,
    capability: USAGE_COMMANDS,
  },
  { id: "quota", titleKey: "view.quota.title", descriptionKey: "view.quota.description", icon: Gauge, component: QuotaView, capability: QUOTA_COMMANDS },
  {
    id: "remote",
    titleKey: "view.remote.title",
    descriptionKey: "view.remote.description",
    icon: Server,
    component: RemoteHostsView,
    capability: REMOTE_HOST_COMMANDS,
  },
  {
    id: "git",
    titleKey: "view.git.title",
    descriptionKey: "view.git.description",
    icon: GitBranch,
    component: GitView,
    capability: GIT_COMMANDS,
  },
  { id: "tasks", titleKey: "view.tasks.title", descriptionKey: "view.tasks.description", icon: ListChecks, component: TasksView, capability: TASK_COMMANDS },
  { id: "memories", titleKey: "view.memories.title", descriptionKey: "view.memories.description", icon: NotebookPen, component: MemoriesView, capability: MEMORY_COMMANDS },
  {
    id: "files",
    titleKey: "view.files.title",
    descriptionKey: "view.files.description",
    icon: Files,
    component: FilesView,
    capability: FILES_COMMANDS,
  },
  {
    id: "browser",
    titleKey: "view.browser.title",
    descriptionKey: "view.browser.description",
    icon: Globe,
    component: BrowserView,
    capability: BROWSER_COMMANDS,
  },
  {
    id: "phones",
    titleKey: "view.phones.title",
    descriptionKey: "view.phones.description",
    icon: Smartphone,
    component: PhonesView,
    capability: GATEWAY_COMMANDS,
  },
  {
    id: "sync",
    titleKey: "view.sync.title",
    descriptionKey: "view.sync.description",
    icon: RefreshCw,
    component: SyncView,
    capability: ["get_sync_preview", "export_sync_data", "import_sync_data", "webdav_push", "webdav_pull"],
  },
  {
    id: "memory",
    titleKey: "view.memory.title",
    descriptionKey: "view.memory.description",
    icon: MemoryStick,
    component: MemoryView,
    capability: ["get_memory_info", "list_reclaim_candidates"],
  },
  {
    id: "settings",
    titleKey: "view.settings.title",
    descriptionKey: "view.settings.description",
    icon: Settings,
    component: SettingsView,
  },
];

export type ViewId = string;

export interface ViewGroup {
  readonly id: string;
  readonly titleKey: MessageKey;
  /** The views of the group by id, in rail order; ids of views still to come may stand here already. */
  readonly views: readonly ViewId[];
}

/**
 * The rail's groups, as a person thinks of the work. A view joins a group by
 * its id here; one that no group names goes to the last group, so a new view
 * is never lost from the rail.
 */
export const VIEW_GROUPS: readonly ViewGroup[] = [
  { id: "work", titleKey: "rail.group.work", views: ["projects", "terminals", "tasks", "memories", "chat", "codex", "git", "files", "browser"] },
  { id: "agents", titleKey: "rail.group.agents", views: ["agents", "profiles", "usage", "quota"] },
  {
    id: "configure",
    titleKey: "rail.group.configure",
    views: ["claudeSettings", "codexSettings", "agentSettings", "mcp", "integrations", "statusline", "proxies"],
  },
  { id: "connections", titleKey: "rail.group.connections", views: ["remote", "phones", "sync"] },
  { id: "program", titleKey: "rail.group.program", views: ["memory", "updates", "pet", "voice", "settings"] },
];

/** Each group with its registered views, in rail order. */
export function groupedViews(views: readonly ViewRegistration[] = VIEWS): { group: ViewGroup; views: ViewRegistration[] }[] {
  const named = new Set(VIEW_GROUPS.flatMap((g) => g.views));
  return VIEW_GROUPS.map((group, i) => {
    const members = group.views.map((id) => views.find((v) => v.id === id)).filter((v): v is ViewRegistration => v !== undefined);
    if (i === VIEW_GROUPS.length - 1) members.push(...views.filter((v) => !named.has(v.id)));
    return { group, views: members };
  });
}

/** The group a view is shown in. */
export function groupOf(id: ViewId): ViewGroup {
  return VIEW_GROUPS.find((g) => g.views.includes(id)) ?? VIEW_GROUPS[VIEW_GROUPS.length - 1]!;
}

export function viewById(id: ViewId): ViewRegistration | undefined {
  return VIEWS.find((v) => v.id === id);
}

/**
 * Whether the view can be used: it has a component and the back end answers
 * its commands. While the command list is on its way (undefined), or when the
 * back end cannot give one (null), the view is offered and its own calls tell.
 */
export function isViewBuilt(view: ViewRegistration, caps: Capabilities | undefined): boolean {
  if (!view.component) return false;
  return caps === undefined || answersAll(caps, view.capability ?? []);
}
