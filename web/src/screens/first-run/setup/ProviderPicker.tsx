// The provider tiles, the full list behind "More…", and the chosen provider's notes.
import { CATEGORIES, PLANS_NOTE, PROVIDERS, type Provider, TILES, providerById } from "../../../shared/models/catalogue";
import { SETUP_TEXT } from "./text";

export function ProviderPicker({
  provider,
  providerId,
  choose,
  more,
  toggleMore,
}: {
  provider: Provider;
  providerId: string;
  choose: (id: string) => void;
  more: boolean;
  toggleMore: () => void;
}) {
  const tile = (id: string) => {
    const p = providerById(id);
    return (
      <button key={id} type="button" role="radio" aria-checked={providerId === id} className="tile" onClick={() => choose(id)}>
        {p.name}
      </button>
    );
  };
  return (
    <div className="stack">
      <span>{SETUP_TEXT.provider}</span>
      <div className="tiles" role="radiogroup" aria-label={SETUP_TEXT.provider}>
        {TILES.map(tile)}
      </div>
      <button type="button" className="link" aria-expanded={more} onClick={toggleMore}>
        {more ? SETUP_TEXT.less : SETUP_TEXT.more}
      </button>
      {more && (
        <label className="stack">
          {SETUP_TEXT.others}
          <select value={providerId} onChange={(e) => choose(e.target.value)}>
            {CATEGORIES.map((c) => (
              <optgroup key={c.id} label={c.label}>
                {PROVIDERS.filter((p) => p.category === c.id).map((p) => (
                  <option key={p.id} value={p.id}>
                    {p.name}
                  </option>
                ))}
              </optgroup>
            ))}
          </select>
        </label>
      )}
      {provider.category === "plans" && <p className="note">{PLANS_NOTE}</p>}
      {provider.note && <p className="note">{provider.note}</p>}
    </div>
  );
}
