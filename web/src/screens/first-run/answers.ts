// The broker sheet's way to the failure wording until it takes it from the
// shared schemas itself; nothing else imports this file.
export { failureText } from "../../shared/schemas";
