// The research chunk: the desk's first tab, loaded when it is first shown.
export { ResearchDesk } from "./research/ResearchDesk";
