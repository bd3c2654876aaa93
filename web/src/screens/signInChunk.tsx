// The chunk of the screens before a sign-in: the unpacked-install help and
// the sign-in screen.
export { UnpackedHelp } from "./first-run/UnpackedHelp";
export { SignIn } from "./first-run/SignIn";
