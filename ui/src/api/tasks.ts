// Project tasks: the stored tasks of a project, the scanner's candidates, the
// runner in terminals, their runtime status and the ports they serve on.
import { invoke } from "../ipc/invoke";

export interface ProjectTask {
  id: number;
  project_path: string;
  name: string;
  command: string;
  cwd: string | null;
  env: Record<string, string> | null;
  port_hint: number | null;
  display_order: number;
  source: string | null;
  created_at: string;
  updated_at: string;
}

export interface TaskCandidate {
  name: string;
  command: string;
  port_hint: number | null;
  source: string;
}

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
export interface ProjectTaskUiState {
  projectPath: string;
  isFolded: boolean;
  isPinned: boolean;
}

/** Where a task's build output lies; `found` false gives the folder it would be in. */
export interface ArtifactDir {
  path: string;
  found: boolean;
}

export const listProjectTasks = (projectPath: string) => invoke<ProjectTask[]>("list_project_tasks", { projectPath });
export const scanProjectTasks = (projectPath: string) => invoke<TaskCandidate[]>("scan_project_tasks", { projectPath });
export const importCandidates = (projectPath: string, candidates: TaskCandidate[]) =>
  invoke<ProjectTask[]>("create_project_tasks_batch", { projectPath, candidates });
export const startProjectTask = (taskId: number, cols = 120, rows = 32) =>
  invoke<number>("start_project_task", { taskId, cols, rows });
export const restartProjectTask = (taskId: number, cols = 120, rows = 32) =>
  invoke<number>("restart_project_task", { taskId, cols, rows });
export const stopProjectTask = (taskId: number) => invoke<null>("stop_project_task", { taskId });
export const deleteProjectTask = (id: number) => invoke<null>("delete_project_task", { id });
export const runtimeStatus = () => invoke<TaskRuntimeStatus[]>("get_project_tasks_runtime_status");
export const checkPortListening = (port: number) => invoke<boolean>("check_port_listening", { port });
export const stopPortProcess = (port: number) => invoke<number>("stop_port_process", { port });
export const reportTaskStarted = (reqId: number, ok: boolean, pid?: number, err?: string) =>
  invoke<null>("report_task_started", { reqId, ok, pid: pid ?? null, err: err ?? null });
export const listAllProjectTasks = () => invoke<ProjectTask[]>("list_all_project_tasks");
export const getTaskUiState = (projectPath: string) => invoke<ProjectTaskUiState>("get_project_task_ui_state", { projectPath });
export const setTaskUiState = (projectPath: string, isFolded: boolean, isPinned: boolean) =>
  invoke<null>("set_project_task_ui_state", { projectPath, isFolded, isPinned });
export const resolveTaskArtifactDir = (taskId: number) => invoke<ArtifactDir>("resolve_task_artifact_dir", { taskId });
