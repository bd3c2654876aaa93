// Phase "unpacked": why an AppImage running from files the user can change
// will not start the research engine, and the ways out.
import { useEffect, useState } from "react";
import { PRODUCT_PAGES } from "../../config/product";
import { useAppVersion } from "../../shell/version";
import { bootstrapFacts } from "../../shared/answers";
import { openExternal } from "../../shared/external";
import { CommandBlockView, Mark, VersionLine } from "./parts";
import { type InstallFacts, TEXT, unpackedHelp } from "./unpacked";

export function UnpackedHelp() {
  const version = useAppVersion((s) => s.version);
  const [facts, setFacts] = useState<InstallFacts | null>(null);
  useEffect(() => {
    let live = true;
    bootstrapFacts()
      .then((b) => live && setFacts(b.platform?.linux_install ?? {}))
      .catch(() => live && setFacts({}));
    return () => {
      live = false;
    };
  }, []);
  if (!facts) return <main className="first-run" data-phase="unpacked" aria-busy="true" />;
  const help = unpackedHelp(facts, version);
  return (
    <main className="first-run" data-phase="unpacked">
      <Mark />
      <section className="card">
        <h2>{help.title}</h2>
        <p>{help.intro}</p>
        <p>{help.fuse}</p>
        {help.fuseBlocks.map((b) => (
          <CommandBlockView key={b.label} {...b} />
        ))}
        {help.deb && (
          <>
            <p>{help.deb.note}</p>
            <CommandBlockView {...help.deb.block} />
            <button type="button" onClick={() => void openExternal(PRODUCT_PAGES.releases)}>
              {TEXT.openReleases}
            </button>
          </>
        )}
        {help.allUsers && (
          <>
            <p>{help.allUsers.note}</p>
            <CommandBlockView {...help.allUsers.block} />
            <p>
              {help.allUsers.then}
              <code>{help.allUsers.run}</code>
            </p>
          </>
        )}
      </section>
      <footer className="first-run__footer">
        <button type="button" className="link" onClick={() => void openExternal(PRODUCT_PAGES.support)}>
          {TEXT.support}
        </button>
        <VersionLine />
      </footer>
    </main>
  );
}
