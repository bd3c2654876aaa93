// Explicit direction controls in a text that is not ours (the user's words
// quoted back in an answer, a name a source gave) must not turn the text
// around them: an override or isolate left open runs to the end of its
// paragraph. Each run that starts with one is cut out, to be shown in an
// isolating element and closed where it ends.
//
// Every function here is linear in the text's length: the runs are paired in
// one pass with a stack in which each opener is pushed and popped once.

const PDF = "\u202C";
const PDI = "\u2069";
/** Where an unclosed run stops: a blank, a line end or a closing quotation mark or bracket. */
const RUN_END = /[\s"'”’»›」』)\]}]/u;

/** What a character does to the direction runs: opens an embedding (LRE RLE LRO RLO) or an isolate (LRI RLI FSI), or closes one. */
function kindOf(c: string): "embedding" | "isolate" | "pdf" | "pdi" | null {
  switch (c) {
    case "\u202A":
    case "\u202B":
    case "\u202D":
    case "\u202E":
      return "embedding";
    case "\u2066":
    case "\u2067":
    case "\u2068":
      return "isolate";
    case PDF:
      return "pdf";
    case PDI:
      return "pdi";
    default:
      return null;
  }
}

const opens = (c: string): boolean => {
  const kind = kindOf(c);
  return kind === "embedding" || kind === "isolate";
};

export interface BidiPiece {
  text: string;
  /** True for a run opened by a direction control, to be shown isolated. */
  isolate: boolean;
}

export const hasDirectionControl = (text: string): boolean => /[\u202A-\u202E\u2066-\u2069]/u.test(text);

/**
 * The runs still open, innermost last, as the bidirectional algorithm pairs
 * them: a PDF closes the innermost run when it is an embedding or override
 * (never one outside an open isolate); a PDI closes the innermost open isolate
 * with every embedding opened inside it; a closer with nothing to close does
 * nothing. `closed` hears each opener's position with the end of its run.
 */
class RunStack {
  private readonly at: number[] = [];
  private readonly isolate: boolean[] = [];
  private isolates = 0;

  constructor(private readonly closed: (start: number, end: number) => void = () => {}) {}

  step(c: string, i: number): void {
    const kind = kindOf(c);
    if (kind === "embedding" || kind === "isolate") {
      this.at.push(i);
      this.isolate.push(kind === "isolate");
      if (kind === "isolate") this.isolates++;
    } else if (kind === "pdf") {
      if (this.at.length > 0 && this.isolate[this.isolate.length - 1] === false) this.pop(i);
    } else if (kind === "pdi" && this.isolates > 0) {
      while (!this.pop(i));
    }
  }

  /** Closes the innermost run at `i`; true when it was an isolate. */
  private pop(i: number): boolean {
    const wasIsolate = this.isolate.pop() as boolean;
    if (wasIsolate) this.isolates--;
    this.closed(this.at.pop() as number, i + 1);
    return wasIsolate;
  }

  /** The closers that end the runs still open, innermost first. */
  closers(): string {
    return this.isolate.map((isolate) => (isolate ? PDI : PDF)).reverse().join("");
  }
}

/** Where the run of each opener in `text` ends (exclusive), -1 for one left open. */
function pairedEnds(text: string): Int32Array {
  const ends = new Int32Array(text.length).fill(-1);
  const stack = new RunStack((start, end) => {
    ends[start] = end;
  });
  for (let i = 0; i < text.length; i++) stack.step(text[i] as string, i);
  return ends;
}

/**
 * The text cut into plain pieces and runs opened by a direction control. A
 * run ends after its closer; one left open ends at the first RUN_END after
 * it. Joined, the pieces are the text; no plain piece holds an opener.
 */
export function bidiPieces(text: string): BidiPiece[] {
  if (!hasDirectionControl(text)) return [{ text, isolate: false }];
  const ends = pairedEnds(text);
  const pieces: BidiPiece[] = [];
  let plain = 0;
  let i = 0;
  while (i < text.length) {
    if (!opens(text[i] as string)) {
      i++;
      continue;
    }
    if (i > plain) pieces.push({ text: text.slice(plain, i), isolate: false });
    let end = ends[i] as number;
    if (end < 0) {
      // Left open: it stops where the quoted word or phrase does.
      end = i + 1;
      while (end < text.length && !RUN_END.test(text[end] as string)) end++;
    }
    pieces.push({ text: text.slice(i, end), isolate: true });
    plain = i = end;
  }
  if (plain < text.length) pieces.push({ text: text.slice(plain), isolate: false });
  return pieces;
}

/** The closers that end what `run` leaves open, read on its own as an isolate does. */
function closersOf(run: string): string {
  const stack = new RunStack();
  for (let i = 0; i < run.length; i++) stack.step(run[i] as string, i);
  return stack.closers();
}

/**
 * The text with each run it leaves open closed where bidiPieces ends it, so
 * that nothing after that place is turned around, wherever the text is shown.
 * Only closers are added; a text with nothing open is answered as it is.
 */
export function closeDirectionRuns(text: string): string {
  if (!hasDirectionControl(text)) return text;
  let out = "";
  let added = false;
  for (const piece of bidiPieces(text)) {
    const closers = piece.isolate ? closersOf(piece.text) : "";
    if (closers !== "") added = true;
    out += piece.text + closers;
  }
  return added ? out : text;
}

/**
 * The member names of one object, each closed. Closing may make a name equal
 * to another member's (an open run and the same run closed): the member whose
 * name closing changed then takes stray closers, which close nothing, after
 * its closed name until no other member has it, so no member is lost. Names
 * closing leaves alone keep them. Each closed name goes on from the last
 * candidate tried for it, so no candidate is tried twice for one name.
 */
function closedMemberNames(names: readonly string[]): string[] {
  const closed = names.map(closeDirectionRuns);
  const taken = new Set(closed.filter((name, i) => name === names[i]));
  const lastTried = new Map<string, string>();
  for (let i = 0; i < closed.length; i++) {
    const name = closed[i] as string;
    if (name === names[i]) continue;
    let unique = name;
    if (taken.has(unique)) {
      unique = lastTried.get(name) ?? name;
      do unique += PDF;
      while (taken.has(unique));
      lastTried.set(name, unique);
    }
    taken.add(unique);
    closed[i] = unique;
  }
  return closed;
}

/** One array or object being closed: its items (an object's values) and, for an object, its member names. */
interface Level {
  items: unknown[];
  names: string[] | null;
  out: unknown[];
  changed: boolean;
  from: object;
}

const isNode = (value: unknown): value is object => value !== null && typeof value === "object";

function levelOf(value: object): Level {
  if (Array.isArray(value)) return { items: value, names: null, out: [], changed: false, from: value };
  const entries = Object.entries(value);
  return { items: entries.map(([, item]) => item), names: entries.map(([name]) => name), out: [], changed: false, from: value };
}

/** The level's value once its items are closed: itself when nothing changed. */
function finish(level: Level): unknown {
  if (level.names === null) return level.changed ? level.out : level.from;
  const names = closedMemberNames(level.names);
  if (!level.changed && names.every((name, i) => name === level.names?.[i])) return level.from;
  // fromEntries defines each member, so a "__proto__" member stays a member.
  return Object.fromEntries(names.map((name, i) => [name, level.out[i]]));
}

/**
 * A core answer with closeDirectionRuns applied to every text in it, member
 * names included; parts without a direction control are kept as they are.
 * The answer is walked with a stack of its open levels, so however deep it
 * is nested it costs no call stack.
 */
export function closeAnswerRuns(value: unknown): unknown {
  if (!isNode(value)) return typeof value === "string" ? closeDirectionRuns(value) : value;
  const levels: Level[] = [levelOf(value)];
  for (;;) {
    const level = levels[levels.length - 1] as Level;
    if (level.out.length < level.items.length) {
      const item = level.items[level.out.length];
      if (isNode(item)) {
        levels.push(levelOf(item));
        continue;
      }
      const closed = typeof item === "string" ? closeDirectionRuns(item) : item;
      if (closed !== item) level.changed = true;
      level.out.push(closed);
      continue;
    }
    const done = finish(level);
    levels.pop();
    const parent = levels[levels.length - 1];
    if (!parent) return done;
    if (done !== level.from) parent.changed = true;
    parent.out.push(done);
  }
}
