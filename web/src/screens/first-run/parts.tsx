// Small pieces the first-run screens share: the mark, the command block with
// its copy button, and the version line.
import { useState } from "react";
import { copyText } from "../../shell/clipboard";
import { useAppVersion } from "../../shell/version";

export function Mark({ tagline }: { tagline?: string }) {
  return (
    <header className="first-run__mark">
      <img className="holder__logo first-run__logo" src="/logo.png" width={64} height={64} alt="" />
      <h1 className="first-run__title">Tarn Agent</h1>
      {tagline && <p className="first-run__tagline">{tagline}</p>}
    </header>
  );
}

export function CommandBlockView({ label, command }: { label: string; command: string }) {
  const [copied, setCopied] = useState(false);
  return (
    <div className="command-block">
      <div className="command-block__head">
        <span className="command-block__label">{label}</span>
        <button
          type="button"
          aria-label={`Copy: ${label}`}
          onClick={() => void copyText(command).then(() => setCopied(true), () => setCopied(false))}
        >
          {copied ? "Copied" : "Copy"}
        </button>
      </div>
      <pre className="command-block__command">{command}</pre>
    </div>
  );
}

export function VersionLine() {
  const version = useAppVersion((s) => s.version);
  return (
    <span className="first-run__version" data-testid="version">
      v{version}
    </span>
  );
}
