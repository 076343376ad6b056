// The projects opened lately, per workspace ("local" for this machine), most recent first.
import { invoke } from "../ipc/invoke";

export interface RecentProject {
  path: string;
  last_used: string;
  use_count: number;
}

export function listRecentProjects(workspaceId = "local"): Promise<RecentProject[]> {
  return invoke<RecentProject[]>("list_recent_projects", { workspaceId });
}

/** Puts a project first among the recent ones (or adds it). */
export function addRecentProject(path: string, workspaceId = "local"): Promise<null> {
  return invoke<null>("add_recent_project", { path, workspaceId });
}
