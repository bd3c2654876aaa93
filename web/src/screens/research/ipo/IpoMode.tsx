// The desk's IPOs mode: the search and lists in the side column, the open
// offering in the main area. Loaded as its own chunk when the mode is first shown.
import { useUi } from "../../../shell/store";
import { IpoSearch } from "./IpoSearch";
import { OfferingView } from "./OfferingView";
import { SELECT_IPO_TEXT, SELECT_IPO_TITLE } from "./texts";
import "./ipo.css";

export default function IpoMode({ shown }: { shown: boolean }) {
  const open = useUi((s) => s.ipoOpenOfferingID);
  const sideHidden = useUi((s) => s.hiddenSideColumns.includes("research"));
  return (
    <div className="research__body">
      {!sideHidden && (
        <aside className="research__side ipo-side-column" aria-label="IPO search and lists">
          <IpoSearch shown={shown} />
        </aside>
      )}
      <div className="research__main">
        {open ? (
          <OfferingView key={open} offeringId={open} />
        ) : (
          <div className="holder">
            <h2>{SELECT_IPO_TITLE}</h2>
            <p className="muted">{SELECT_IPO_TEXT}</p>
          </div>
        )}
      </div>
    </div>
  );
}
