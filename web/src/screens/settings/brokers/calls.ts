// The broker section's one way to call the brokers.* operations, and the
// cache key of the connection list.
import { callChecked } from "../../../shell/bridge";
import { brokerAnswerSchema, brokerErrorText } from "./model";

export const BROKERS_KEY = ["brokers.connections"] as const;

/** Calls a brokers.* operation; ok false fails with its error text. */
export async function brokerCall(operation: string, call: Parameters<typeof callChecked>[2] = {}) {
  const { data } = await callChecked(brokerAnswerSchema, operation, call);
  if (data.ok === false) throw new Error(brokerErrorText(data.error));
  return data;
}
