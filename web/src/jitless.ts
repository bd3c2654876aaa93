// Imported first by the entry: zod must never probe `new Function`, which the
// page's policy forbids, so its compiled fast path is switched off before any
// schema exists.
import { z } from "zod";

z.config({ jitless: true });
