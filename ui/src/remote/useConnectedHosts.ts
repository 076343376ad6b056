import { useEffect, useState } from "react";
import { isRemoteHostConnected, listRemoteHosts, type RemoteHost } from "../api/remoteHosts";

/** The saved SSH hosts that are connected now, asked once when the caller appears. */
export function useConnectedHosts(): RemoteHost[] {
  const [hosts, setHosts] = useState<RemoteHost[]>([]);
  useEffect(() => {
    let live = true;
    void listRemoteHosts()
      .then(async (all) => {
        const up = await Promise.all(all.map((h) => isRemoteHostConnected(h.id).catch(() => false)));
        if (live) setHosts(all.filter((_, i) => up[i]));
      })
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, []);
  return hosts;
}
