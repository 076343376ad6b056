import { useEffect, useState } from "react";
import { isRemoteHostConnected, listRemoteHosts, onConnectionChange, type RemoteHost } from "../api/remoteHosts";

/** The saved SSH hosts that are connected now: asked when the caller appears, and again whenever a
 * host's connection is lost or comes back. */
export function useConnectedHosts(): RemoteHost[] {
  const [hosts, setHosts] = useState<RemoteHost[]>([]);
  useEffect(() => {
    let live = true;
    let looks = 0;
    const look = () => {
      const mine = ++looks;
      void listRemoteHosts()
        .then(async (all) => {
          const up = await Promise.all(all.map((h) => isRemoteHostConnected(h.id).catch(() => false)));
          // Only the newest look counts: an older one may answer after a change a newer one saw.
          if (live && mine === looks) setHosts(all.filter((_, i) => up[i]));
        })
        .catch(() => undefined);
    };
    look();
    const off = onConnectionChange(() => look());
    return () => {
      live = false;
      off();
    };
  }, []);
  return hosts;
}
