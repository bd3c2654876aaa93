// Sending a form to the core. These routes answer a refusal as a 400 with a
// body, or as ok false; both are read as the refusal. Any other failure is a
// BridgeError, whose message the form shows.
import type { z } from "zod";
import { callChecked } from "../../../shell/bridge";

export interface FormAnswer<T> {
  refused: boolean;
  data: T;
}

export async function sendForm<S extends z.ZodType<{ ok?: boolean | null }>>(
  schema: S,
  operation: string,
  body: unknown,
): Promise<FormAnswer<z.infer<S>>> {
  const answer = await callChecked(schema, operation, { body });
  return { refused: answer.status >= 400 || answer.data.ok === false, data: answer.data };
}
