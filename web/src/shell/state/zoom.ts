// The page zoom, kept across launches.
import { normalizeZoom, stepZoom } from "../zoom";
import type { SetUi, SlicePersistence } from "./slice";

export interface ZoomFields {
  zoom: number;
}
export interface ZoomActions {
  zoomIn(): void;
  zoomOut(): void;
  resetZoom(): void;
}

export const ZOOM_INITIAL: ZoomFields = { zoom: 1 };

export const zoomSlice = (set: SetUi): ZoomActions => ({
  zoomIn: () => set((s) => ({ zoom: stepZoom(s.zoom, 1) })),
  zoomOut: () => set((s) => ({ zoom: stepZoom(s.zoom, -1) })),
  resetZoom: () => set({ zoom: 1 }),
});

export const zoomPersistence: SlicePersistence<keyof ZoomFields> = {
  fields: ["zoom"],
  read: (s) => ({ zoom: typeof s.zoom === "number" && Number.isFinite(s.zoom) ? normalizeZoom(s.zoom) : ZOOM_INITIAL.zoom }),
};
