// The places a command can act on: this machine and the saved remote hosts.
import { call } from "./call";

export interface Workspace {
  /** "local", or "remote:" and the host's id. */
  id: string;
  display_name: string;
  kind: "local" | "remote";
  remote_host_id: string | null;
  status: string;
}

export function listWorkspaces(): Promise<Workspace[]> {
  return call("list_workspaces") as Promise<Workspace[]>;
}
