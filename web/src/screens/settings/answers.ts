// The broker sheet's way to the settings answers until it takes them from the
// settings api itself; nothing else imports this file.
export { settingsInvoke } from "./api/answers";
