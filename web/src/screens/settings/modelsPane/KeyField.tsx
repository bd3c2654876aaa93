// A password field with Paste and Save; it clears itself only once the save
// went through, so a refused key stays in place to be corrected.
import { useState } from "react";
import { readClipboard } from "../api/models";
import { MODELS_TEXT } from "./text";

export function KeyField({
  label,
  placeholder,
  onSave,
  onPasteFailed,
  disabled,
}: {
  label: string;
  placeholder: string;
  disabled: boolean;
  onSave(key: string): Promise<boolean>;
  onPasteFailed(text: string): void;
}) {
  const [key, setKey] = useState("");
  const save = () => void onSave(key).then((ok) => ok && setKey(""));
  return (
    <div className="row">
      <input
        type="password"
        autoComplete="off"
        aria-label={label}
        placeholder={placeholder}
        value={key}
        onChange={(e) => setKey(e.target.value)}
        onKeyDown={(e) => e.key === "Enter" && save()}
      />
      <button
        type="button"
        disabled={disabled}
        onClick={() =>
          void readClipboard().then(
            (text) => setKey(text.trim()),
            () => onPasteFailed(MODELS_TEXT.clipboard),
          )
        }
      >
        Paste
      </button>
      <button type="button" disabled={disabled} onClick={save}>
        Save
      </button>
    </div>
  );
}
