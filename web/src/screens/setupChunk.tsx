// The chunk of the screens after a sign-in: setup with the provider
// catalogue, and onboarding.
export { Setup } from "./first-run/Setup";
export { Onboarding } from "./first-run/Onboarding";
