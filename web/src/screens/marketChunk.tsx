// The market chunk: the report screen, loaded when the market tab is first shown.
export { MarketScreen } from "./market/MarketScreen";
