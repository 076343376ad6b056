// The projects opened lately, per workspace ("local" for this machine), most recent first.
import { call } from "./call";

export interface RecentProject {
  path: string;
  last_used: string;
  use_count: number;
}

export function listRecentProjects(workspaceId = "local"): Promise<RecentProject[]> {
  return call("list_recent_projects", { workspaceId }) as Promise<RecentProject[]>;
}

/** Puts a project first among the recent ones (or adds it). */
export function addRecentProject(path: string, workspaceId = "local"): Promise<null> {
  return call("add_recent_project", { path, workspaceId });
}
