// The settings chunk: the frame and its six panes, loaded when settings is
// first shown.
export { Settings } from "./settings/Settings";
