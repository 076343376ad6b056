import { Cat } from "lucide-react";
import { useCallback, useEffect, useState } from "react";
import { petConfig, petPacks, type PetConfig, type PetPack } from "./api";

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

/** The worn character and the settings record, read again when asked. */
function useWornPack() {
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
  useEffect(() => reload(), [reload]);
  const scale = config && typeof config.scale === "number" && config.scale > 0 ? config.scale : 1;
  const pack = config ? packs.find((p) => p.manifest.id === config.activePackId) : undefined;
  return { config, pack, scale, reload };
}

/** The pet's own window: the character it wears, drawn from the pack's images. */
export function PetWindow() {
  const { config, pack, scale, reload } = useWornPack();
  useEffect(() => {
    // The settings page may have changed the worn character meanwhile.
    window.addEventListener("focus", reload);
    return () => window.removeEventListener("focus", reload);
  }, [reload]);
  if (!config || config.enabled === false) return null;
  return (
    <div className="pet-window" data-testid="pet-window" style={{ opacity: typeof config.opacity === "number" ? config.opacity : 1 }}>
      {pack ? <PackDrawing pack={pack} scale={scale} /> : <Cat data-testid="pet-builtin" size={96 * scale} />}
    </div>
  );
}

/**
 * The full-screen effect: the worn character grows from the middle of the
 * screen and fades, over a transparent window that lets every click through.
 * The program closes the window after 5 s.
 */
export function PetUltimate() {
  const { config, pack, scale } = useWornPack();
  if (!config) return null;
  return (
    <div className="pet-ultimate" data-testid="pet-ultimate">
      <div className="pet-ultimate-burst" aria-hidden="true" />
      <div className="pet-ultimate-character">
        {pack ? <PackDrawing pack={pack} scale={scale * 2} /> : <Cat data-testid="pet-builtin" size={192 * scale} />}
      </div>
    </div>
  );
}
