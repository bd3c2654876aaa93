// Explicit direction controls in a text that is not ours (the user's words,
// quoted back in an answer) must not turn the text around them: an override
// or isolate left open runs to the end of its paragraph. Each run that starts
// with one is cut out to be shown in an isolating element, which ends it.

const OPENS_EMBEDDING = new Set(["\u202A", "\u202B", "\u202D", "\u202E"]); // LRE RLE LRO RLO, closed by PDF
const OPENS_ISOLATE = new Set(["\u2066", "\u2067", "\u2068"]); // LRI RLI FSI, closed by PDI
const PDF = "\u202C";
const PDI = "\u2069";
/** Where an unclosed run stops: a blank, a line end or a closing quotation mark or bracket. */
const RUN_END = /[\s"'”’»›」』)\]}]/u;

export interface BidiPiece {
  text: string;
  /** True for a run opened by a direction control, to be shown isolated. */
  isolate: boolean;
}

export const hasDirectionControl = (text: string): boolean => /[\u202A-\u202E\u2066-\u2069]/u.test(text);

/** Where the run opened at `start` ends (exclusive): after its matching closer, else at the first RUN_END. */
function runEnd(text: string, start: number): number {
  const open: string[] = [];
  for (let i = start; i < text.length; i++) {
    const c = text[i] as string;
    if (OPENS_EMBEDDING.has(c)) open.push(PDF);
    else if (OPENS_ISOLATE.has(c)) open.push(PDI);
    else if (c === PDF || c === PDI) {
      // A PDI also closes the embeddings opened inside its isolate.
      const at = open.lastIndexOf(c);
      if (at >= 0) open.length = at;
      if (open.length === 0) return i + 1;
    }
  }
  // Left open: it stops where the quoted word or phrase does.
  for (let i = start + 1; i < text.length; i++) if (RUN_END.test(text[i] as string)) return i;
  return text.length;
}

/** The text cut into plain pieces and runs opened by a direction control. */
export function bidiPieces(text: string): BidiPiece[] {
  if (!hasDirectionControl(text)) return [{ text, isolate: false }];
  const pieces: BidiPiece[] = [];
  let plain = 0;
  let i = 0;
  while (i < text.length) {
    const c = text[i] as string;
    if (!OPENS_EMBEDDING.has(c) && !OPENS_ISOLATE.has(c)) {
      i++;
      continue;
    }
    if (i > plain) pieces.push({ text: text.slice(plain, i), isolate: false });
    const end = runEnd(text, i);
    pieces.push({ text: text.slice(i, end), isolate: true });
    plain = i = end;
  }
  if (plain < text.length) pieces.push({ text: text.slice(plain), isolate: false });
  return pieces;
}
