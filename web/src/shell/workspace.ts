// View state a screen keeps across surface switches but never across a
// sign-out: one key of the store's `workspace`, read with a default and
// written through a setter bound to the signed-in period it was made in.
import { useCallback, useRef } from "react";
import { ui, useUi } from "./store";

export type WorkspaceUpdate<T> = T | ((previous: T) => T);

function stored<T>(workspace: Record<string, unknown>, key: string, fallback: T): T {
  return Object.hasOwn(workspace, key) ? (workspace[key] as T) : fallback;
}

// A setter for `key` tied to `generation`. Once `sessionGeneration` has moved
// on, a write would leak an earlier period's state into the new one, so it is
// dropped; the answer says whether it was written.
export function workspaceWriter<T>(
  key: string,
  fallback: T,
  generation: number,
): (update: WorkspaceUpdate<T>) => boolean {
  return (update) => {
    if (ui().sessionGeneration !== generation) return false;
    const next =
      typeof update === "function" ? (update as (previous: T) => T)(stored(ui().workspace, key, fallback)) : update;
    ui().setWorkspace(key, next);
    return true;
  };
}

// The value under `key` (or `fallback`) and its setter. The setter keeps the
// generation current when the hook was first rendered.
export function useWorkspace<T>(key: string, fallback: T): [T, (update: WorkspaceUpdate<T>) => boolean] {
  const generation = useRef(ui().sessionGeneration).current;
  const value = useUi((s) => stored<T | undefined>(s.workspace, key, undefined));
  const fallbackRef = useRef(fallback);
  fallbackRef.current = fallback;
  const set = useCallback(
    (update: WorkspaceUpdate<T>) => workspaceWriter(key, fallbackRef.current, generation)(update),
    [key, generation],
  );
  return [value === undefined ? fallback : value, set];
}
