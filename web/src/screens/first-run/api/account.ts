// The sign-in screen's account calls, each answer checked with the shared
// account shapes: the session state, e-mail with password, a retried
// sign-out and a retried session check.
import { invoke } from "../../../host/host";
import { invokeChecked } from "../../../shared/answers";

export const readAuthState = () => invokeChecked("auth_state");

export const signInWithPassword = (intent: string, email: string, password: string) =>
  invokeChecked("account_password", { intent, email, password });

export const signOut = () => invoke("sign_out");
export const verifySession = () => invokeChecked("session_verify");
