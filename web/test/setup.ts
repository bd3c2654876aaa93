// Every test file: the finders wait as long as a loaded CI machine needs to
// draw a lazy chunk; a finder that succeeds returns as soon as it can.
import { configure } from "@testing-library/react";

configure({ asyncUtilTimeout: 10_000 });
