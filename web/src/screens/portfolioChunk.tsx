// The portfolio chunk: the desk's third tab, loaded when it is first shown.
export { PortfolioDesk } from "./portfolio/Portfolio";
