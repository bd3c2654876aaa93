// The palette chunk, loaded the first time the palette opens.
export { Palette } from "./Palette";
