// The news chunk: the wire screen, loaded when the news surface is first shown.
export { NewsScreen } from "./news/NewsScreen";
