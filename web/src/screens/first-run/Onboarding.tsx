// Phase "onboarding": the optional research profile before the shell.
import { ui } from "../../shell/store";
import { Mark } from "./parts";
import { ProfileForm } from "../../shared/profile/ProfileForm";

export const ONBOARDING_TEXT = {
  title: "Tailor your research",
  lead: "A few optional questions so Tarn Agent can emphasise the right research depth, markets, and terminology. Skip any or all — you can set this later in Settings.",
  skip: "Skip",
} as const;

export function Onboarding() {
  const toShell = () => ui().setPhase("shell");
  return (
    <main className="first-run first-run--wide" data-phase="onboarding">
      <Mark />
      <header className="row row--spread">
        <h2>{ONBOARDING_TEXT.title}</h2>
        <button type="button" onClick={toShell}>
          {ONBOARDING_TEXT.skip}
        </button>
      </header>
      <p className="muted">{ONBOARDING_TEXT.lead}</p>
      <ProfileForm profile={null} baseline={null} editing={false} onSaved={toShell} />
    </main>
  );
}
