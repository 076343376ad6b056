// Project tasks: the stored tasks of a project, the scanner's candidates, the
// runner in terminals, their runtime status and the ports they serve on.
import { call } from "../api/call";
import type * as gen from "../api/generated";

export type ProjectTask = gen.ProjectTask;

export type TaskCandidate = gen.TaskCandidate;

export interface TaskRuntimeStatus {
  task_id: number;
  project_path: string;
  status: "running" | "exited" | "crashed" | "idle";
  pty_pid: number | null;
  started_at: string | null;
  exit_code: number | null;
  exited_at: string | null;
}

export const TASK_COMMANDS = [
  "list_project_tasks",
  "scan_project_tasks",
  "create_project_tasks_batch",
  "start_project_task",
  "stop_project_task",
  "get_project_tasks_runtime_status",
  "check_port_listening",
  "stop_port_process",
  "list_all_project_tasks",
  "get_project_task_ui_state",
  "set_project_task_ui_state",
  "resolve_task_artifact_dir",
] as const;

/** How a project's task list is shown: folded to its header, pinned among the projects offered at the top. */
export type ProjectTaskUiState = gen.ProjectTaskUiState;

/** Where a task's build output lies; `found` false gives the folder it would be in. */
export type ArtifactDir = gen.ArtifactDirResult;

export const listProjectTasks = (projectPath: string) => call("list_project_tasks", { projectPath });
export const scanProjectTasks = (projectPath: string) => call("scan_project_tasks", { projectPath });
export const importCandidates = (projectPath: string, candidates: TaskCandidate[]) =>
  call("create_project_tasks_batch", { projectPath, candidates });
export const startProjectTask = (taskId: number, cols = 120, rows = 32) =>
  call("start_project_task", { taskId, cols, rows });
export const restartProjectTask = (taskId: number, cols = 120, rows = 32) =>
  call("restart_project_task", { taskId, cols, rows });
export const stopProjectTask = (taskId: number) => call("stop_project_task", { taskId });
export const deleteProjectTask = (id: number) => call("delete_project_task", { id });
export const runtimeStatus = () => (call("get_project_tasks_runtime_status") as Promise<TaskRuntimeStatus[]>);
export const checkPortListening = (port: number) => call("check_port_listening", { port });
export const stopPortProcess = (port: number) => call("stop_port_process", { port });
export const reportTaskStarted = (reqId: number, ok: boolean, pid?: number, err?: string) =>
  (call("report_task_started", { reqId, ok, pid: pid ?? null, err: err ?? null }) as Promise<null>);
export const listAllProjectTasks = () => call("list_all_project_tasks");
export const getTaskUiState = (projectPath: string) => call("get_project_task_ui_state", { projectPath });
export const setTaskUiState = (projectPath: string, isFolded: boolean, isPinned: boolean) =>
  call("set_project_task_ui_state", { projectPath, isFolded, isPinned });
export const resolveTaskArtifactDir = (taskId: number) => call("resolve_task_artifact_dir", { taskId });
