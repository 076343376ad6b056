import { useCallback, useEffect, useState } from "react";
import {
  clearPetMemories,
  createPetMemory,
  deletePetMemory,
  deletePetPack,
  exportPetPack,
  importPetPack,
  onPetImportProgress,
  petConfig,
  petMemories,
  petPacks,
  setPetConfig,
  setPetMemoryPinned,
  showPetUltimate,
  showPetWindow,
  type PetConfig,
  type PetImportProgress,
  type PetMemory,
  type PetPack,
} from "../api/pet";
import { pickSavePath } from "../api/system";
import { useGuardedRun } from "../errors/errorText";
import { formatSize } from "../format";
import { useI18n } from "../i18n";

/** The desktop pet's settings: its record field by field, its character packs and what it remembers. */
export function PetSettingsView() {
  const { t, language } = useI18n();
  const [config, setConfig] = useState<PetConfig | null>(null);
  const [packs, setPacks] = useState<PetPack[]>([]);
  const [memories, setMemories] = useState<PetMemory[]>([]);
  const [source, setSource] = useState("");
  const [fact, setFact] = useState("");
  const { error, run } = useGuardedRun();
  const [saved, setSaved] = useState(false);
  const [exported, setExported] = useState<string | null>(null);
  // The import under way: null when none, "started" until its first progress event.
  const [importing, setImporting] = useState<PetImportProgress | "started" | null>(null);

  const reload = useCallback(
    () =>
      run(async () => {
        const [c, p, m] = await Promise.all([petConfig(), petPacks(), petMemories()]);
        setConfig(c);
        setPacks(p);
        setMemories(m);
      }),
    [run],
  );
  useEffect(() => void reload(), [reload]);
  useEffect(() => onPetImportProgress((p) => setImporting((now) => (now ? p : now))), []);

  const change = (key: string, value: PetConfig[string]) => {
    setSaved(false);
    setConfig((c) => (c ? { ...c, [key]: value } : c));
  };

  return (
    <div className="pet-view" data-testid="pet-view">
      <h1>{t("view.pet.title")}</h1>
      {error && <p role="alert">{error}</p>}
      <button type="button" data-testid="pet-show" onClick={() => run(async () => void (await showPetWindow()))}>
        {t("pet.show")}
      </button>
      <button type="button" data-testid="pet-ultimate" onClick={() => run(async () => void (await showPetUltimate()))}>
        {t("pet.ultimate")}
      </button>
      {config && (
        <section data-testid="pet-config">
          <h2>{t("pet.settings")}</h2>
          {Object.entries(config).map(([key, value]) => {
            if (typeof value === "boolean")
              return (
                <label key={key}>
                  <input type="checkbox" checked={value} onChange={(e) => change(key, e.target.checked)} /> {key}
                </label>
              );
            if (typeof value === "number" || value === null)
              return (
                <label key={key}>
                  {key}{" "}
                  <input
                    type="number"
                    value={value ?? ""}
                    onChange={(e) => change(key, e.target.value === "" ? 0 : Number(e.target.value))}
                  />
                </label>
              );
            if (typeof value === "string")
              return (
                <label key={key}>
                  {key} <input value={value} onChange={(e) => change(key, e.target.value)} />
                </label>
              );
            return null;
          })}
          <button
            type="button"
            data-testid="pet-save"
            onClick={() =>
              run(async () => {
                await setPetConfig(config);
                setSaved(true);
              })
            }
          >
            {t("pet.save")}
          </button>
          {saved && <span> {t("pet.saved")}</span>}
        </section>
      )}
      <section data-testid="pet-packs">
        <h2>{t("pet.packs")}</h2>
        <ul>
          {packs.map((p) => (
            <li key={p.manifest.id}>
              {p.manifest.base && p.assets[p.manifest.base] && (
                <img src={p.assets[p.manifest.base]} alt="" width={32} height={32} />
              )}{" "}
              {p.manifest.name}
              {config?.activePackId === p.manifest.id ? ` (${t("pet.active")})` : " "}
              <button type="button" onClick={() => change("activePackId", p.manifest.id)}>
                {t("pet.wear")}
              </button>
              <button
                type="button"
                data-testid={`pet-export-${p.manifest.id}`}
                onClick={() =>
                  run(async () => {
                    setExported(null);
                    // A name ending in .aipet imports again as the same character.
                    const dest = await pickSavePath(`${p.manifest.name || p.manifest.id}.aipet`, [
                      { name: t("pet.exportFilter"), extensions: ["aipet"] },
                    ]);
                    if (!dest) return;
                    await exportPetPack(p.manifest.id, dest);
                    setExported(dest);
                  })
                }
              >
                {t("pet.export")}
              </button>
              <button type="button" onClick={() => run(async () => void (await deletePetPack(p.manifest.id), await reload()))}>
                {t("pet.delete")}
              </button>
            </li>
          ))}
        </ul>
        {exported && (
          <p role="status" data-testid="pet-exported">
            {t("pet.exported", { path: exported })}
          </p>
        )}
        <input
          placeholder={t("pet.importPlaceholder")}
          value={source}
          onChange={(e) => setSource(e.target.value)}
          data-testid="pet-import-path"
        />
        <button
          type="button"
          disabled={!source.trim() || importing !== null}
          data-testid="pet-import"
          onClick={() =>
            run(async () => {
              setImporting("started");
              try {
                const pack = await importPetPack(source.trim());
                setSource("");
                setPacks(await petPacks());
                change("activePackId", pack.manifest.id);
              } finally {
                setImporting(null);
              }
            })
          }
        >
          {t("pet.import")}
        </button>
        {importing && (
          <p role="status" data-testid="pet-import-progress">
            {importing === "started"
              ? t("pet.importing")
              : importing.phase === "unpack"
                ? t("pet.importUnpacking", { entries: importing.done, size: formatSize(importing.bytes, language) })
                : t("pet.importChecking", { done: importing.done, total: importing.total })}
          </p>
        )}
      </section>
      <section data-testid="pet-memories">
        <h2>{t("pet.memories")}</h2>
        <ul>
          {memories.map((m) => (
            <li key={m.id}>
              {m.content} <small>({m.source})</small>{" "}
              <button type="button" onClick={() => run(async () => void (await setPetMemoryPinned(m.id, !m.pinned), await reload()))}>
                {m.pinned ? t("pet.unpin") : t("pet.pin")}
              </button>
              <button type="button" onClick={() => run(async () => void (await deletePetMemory(m.id), await reload()))}>
                {t("pet.delete")}
              </button>
            </li>
          ))}
        </ul>
        <input value={fact} onChange={(e) => setFact(e.target.value)} placeholder={t("pet.factPlaceholder")} />
        <button
          type="button"
          disabled={!fact.trim()}
          onClick={() => run(async () => void (await createPetMemory(fact), setFact(""), await reload()))}
        >
          {t("pet.remember")}
        </button>
        {memories.length > 0 && (
          <button type="button" onClick={() => run(async () => void (await clearPetMemories(), await reload()))}>
            {t("pet.forgetAll")}
          </button>
        )}
      </section>
    </div>
  );
}
