// The sign-in footer: the product pages, the version, and the font credits it opens below.
import { Suspense, lazy, useState } from "react";
import { PRODUCT_PAGES } from "../../../config/product";
import { openExternal } from "../../../shared/external";
import { VersionLine } from "../parts";
import { SIGN_IN_TEXT } from "./text";

const Credits = lazy(() => import("../../../Credits"));

export function SignInFooter() {
  const [credits, setCredits] = useState(false);
  return (
    <>
      <footer className="first-run__footer">
        <button type="button" className="link" onClick={() => void openExternal(PRODUCT_PAGES.privacy)}>
          {SIGN_IN_TEXT.privacy}
        </button>
        <button type="button" className="link" onClick={() => void openExternal(PRODUCT_PAGES.terms)}>
          {SIGN_IN_TEXT.terms}
        </button>
        <VersionLine />
        <button type="button" className="link holder__link" onClick={() => setCredits((v) => !v)}>
          {credits ? "Hide font credits" : "Font credits"}
        </button>
      </footer>
      {credits && (
        <Suspense fallback={null}>
          <Credits />
        </Suspense>
      )}
    </>
  );
}
