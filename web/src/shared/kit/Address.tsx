// A mail address, a link or a path drawn so that a narrow box breaks it only
// after "@", "/" or a "." inside a name ("tarnagent." / "invalid"), never
// inside a word: a <wbr> after each such character, and no break elsewhere
// unless a part alone is wider than its box.
import { Fragment } from "react";
import "./address.css";

const BREAK_AFTER = /[@/]|(?<=[\p{L}\p{M}\p{N}])\.(?=\p{L})/gu;

/** The text cut after each place a line may break there; joined they are the text. */
export function addressParts(text: string): string[] {
  const parts: string[] = [];
  let from = 0;
  for (const m of text.matchAll(BREAK_AFTER)) {
    const end = m.index + m[0].length;
    if (end < text.length) {
      parts.push(text.slice(from, end));
      from = end;
    }
  }
  parts.push(text.slice(from));
  return parts;
}

export function Address({ text, className = "mono", testId }: { text: string; className?: string; testId?: string }) {
  const parts = addressParts(text);
  return (
    <span className={`${className} address`} data-testid={testId}>
      {parts.map((p, i) => (
        <Fragment key={i}>
          {p}
          {i < parts.length - 1 && <wbr />}
        </Fragment>
      ))}
    </span>
  );
}
