// The API key field with its show/hide toggle and the provider's key page.
import { type Provider, keyPage } from "../../../shared/models/catalogue";
import { openExternal } from "../../../shared/external";
import { SETUP_TEXT } from "./text";

export function KeyField({
  provider,
  value,
  onChange,
  shown,
  toggleShown,
}: {
  provider: Provider;
  value: string;
  onChange: (value: string) => void;
  shown: boolean;
  toggleShown: () => void;
}) {
  const page = keyPage(provider);
  return (
    <div className="stack">
      <label className="stack">
        {SETUP_TEXT.apiKey}
        <input
          type={shown ? "text" : "password"}
          autoComplete="off"
          placeholder={provider.keyHint}
          value={value}
          onChange={(e) => onChange(e.target.value)}
        />
      </label>
      <div className="row">
        <button type="button" onClick={toggleShown}>
          {shown ? SETUP_TEXT.hideKey : SETUP_TEXT.showKey}
        </button>
        {page && (
          <button type="button" className="link" onClick={() => void openExternal(page)}>
            {SETUP_TEXT.getKey + provider.name}
          </button>
        )}
      </div>
    </div>
  );
}
