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
] as const;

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
