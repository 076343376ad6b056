import { Cat } from "lucide-react";
import { useCallback, useEffect, useState } from "react";
import { petConfig, petPacks, type PetConfig, type PetPack } from "../api/pet";

/** What the pet looks like while idle: the pack's idle image or base image, or the first sprite frame. */
function PackDrawing({ pack, scale }: { pack: PetPack; scale: number }) {
  const m = pack.manifest;
  const w = (m.size?.w ?? 150) * scale;
  const h = (m.size?.h ?? 190) * scale;
  if (m.kind === "sprite" && m.sprite) {
    const sheet = pack.assets[m.sprite.sheet];
    const states = m.sprite.states;
    const idle = states.idle ?? Object.values(states)[0] ?? { row: 0, col: 0, frames: 1 };
    return (
      <div
        data-testid="pet-sprite"
        role="img"
        aria-label={m.name}
        style={{
          width: w,
          height: h,
          backgroundImage: sheet ? `url(${sheet})` : undefined,
          backgroundPosition: `-${idle.col * m.sprite.frameW}px -${idle.row * m.sprite.frameH}px`,
          backgroundRepeat: "no-repeat",
        }}
      />
    );
  }
  const name = m.states?.idle?.image ?? m.base;
  const src = name ? pack.assets[name] : undefined;
  return src ? <img data-testid="pet-image" src={src} alt={m.name} width={w} height={h} /> : null;
}

/** The pet's own window: the character it wears, drawn from the pack's images. */
export function PetWindow() {
  const [config, setConfig] = useState<PetConfig | null>(null);
  const [packs, setPacks] = useState<PetPack[]>([]);
  const reload = useCallback(() => {
    Promise.all([petConfig(), petPacks()])
      .then(([c, p]) => {
        setConfig(c);
        setPacks(p);
      })
      .catch(() => undefined);
  }, []);
  useEffect(() => {
    reload();
    // The settings page may have changed the worn character meanwhile.
    window.addEventListener("focus", reload);
    return () => window.removeEventListener("focus", reload);
  }, [reload]);
  if (!config || config.enabled === false) return null;
  const scale = typeof config.scale === "number" && config.scale > 0 ? config.scale : 1;
  const pack = packs.find((p) => p.manifest.id === config.activePackId);
  return (
    <div className="pet-window" data-testid="pet-window" style={{ opacity: typeof config.opacity === "number" ? config.opacity : 1 }}>
      {pack ? <PackDrawing pack={pack} scale={scale} /> : <Cat data-testid="pet-builtin" size={96 * scale} />}
    </div>
  );
}
