// The broker sheet's way to the shared parts until it takes them from
// shared/parts itself; nothing else imports this file.
export { ConfirmDialog, Dialog, DialogButtons, ErrorText, type Outcome, OutcomeNote, Section, Switch, useConnected } from "../../shared/parts";
