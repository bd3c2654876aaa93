// What the help for an unpacked AppImage says, decided from the host's install
// facts; the screen only draws it.
import { PRODUCT_PAGES, withoutScheme } from "../../config/product";

export interface InstallFacts {
  distro?: string | null;
  fusermount?: boolean;
  dev_fuse?: boolean;
  appimage?: string | null;
  appdir?: string | null;
}

export interface CommandBlock {
  label: string;
  command: string;
}

export interface UnpackedHelp {
  title: string;
  intro: string;
  fuse: string;
  fuseBlocks: CommandBlock[];
  deb: { note: string; block: CommandBlock } | null;
  allUsers: { note: string; block: CommandBlock; then: string; run: string } | null;
}

export const TEXT = {
  titleFuseWorks: "Open the AppImage itself",
  titleNoFuse: "This system needs FUSE",
  introFuseWorks: "This copy of Tarn Agent runs unpacked",
  introNoFuse: "Without FUSE, the AppImage can only run unpacked",
  introTail:
    ", from files your account can change. Tarn Agent will not start its research engine from such files, so any program you run cannot change it. Choose one:",
  onlyFusermount:
    "FUSE is installed, but this system has no /dev/fuse (usual in a container), so the AppImage cannot mount itself. Use one of the ways below.",
  thisSystem: " (this system)",
  debian: "Debian or Ubuntu",
  fedora: "Fedora",
  debianFuse: "sudo apt install fuse3 libfuse2",
  fedoraFuse: "sudo dnf install fuse3 fuse-libs",
  debLabel: "Install the .deb",
  allUsersLabel: "Install for all users",
  allUsersNote:
    "Or, with no FUSE and no .deb, install this AppImage unpacked for all users. The script unpacks it again as root into /opt/tarn-agent, where your account cannot change it:",
  then: "Then start Tarn Agent as yourself, not with sudo: ",
  run: "/opt/tarn-agent/AppRun",
  openReleases: "Open Releases",
  support: "Support: running the Linux app without FUSE",
  copy: "Copy: ",
  theAppImage: "the AppImage",
} as const;

/** A text as one shell word: single quotes, each inner quote written as '\''. */
export const shellQuote = (text: string): string => `'${text.replaceAll("'", "'\\''")}'`;

const lastPart = (path: string): string => path.split("/").filter((p) => p !== "").pop() ?? "";

/** The help for these facts and this app version. */
export function unpackedHelp(facts: InstallFacts, version: string): UnpackedHelp {
  const works = facts.fusermount === true && facts.dev_fuse === true;
  const fileName = (facts.appimage && lastPart(facts.appimage)) || TEXT.theAppImage;
  const fedora = facts.distro === "fedora";
  let fuse: string;
  let fuseBlocks: CommandBlock[] = [];
  if (works) fuse = `FUSE works here. Quit, then open ${fileName} itself rather than an unpacked copy.`;
  else if (facts.fusermount === true) fuse = TEXT.onlyFusermount;
  else {
    fuse = `Install FUSE, then quit and open ${fileName} again:`;
    const debian = { label: TEXT.debian + (fedora ? "" : TEXT.thisSystem), command: TEXT.debianFuse };
    const fedoraBlock = { label: TEXT.fedora + (fedora ? TEXT.thisSystem : ""), command: TEXT.fedoraFuse };
    fuseBlocks = fedora ? [fedoraBlock, debian] : [debian, fedoraBlock];
  }
  const deb = fedora
    ? null
    : {
        note: `Or, on Debian or Ubuntu, install the .deb package from ${withoutScheme(PRODUCT_PAGES.releases)}. It needs no FUSE. In the download folder:`,
        block: { label: TEXT.debLabel, command: `sudo apt install ./${shellQuote(`Tarn Agent_${version}_amd64.deb`)}` },
      };
  const appdir = facts.appdir;
  const allUsers = appdir
    ? {
        note: TEXT.allUsersNote,
        block: {
          label: TEXT.allUsersLabel,
          command: `sudo sh ${shellQuote(`${appdir.replace(/\/+$/, "")}/install-as-root.sh`)} ${shellQuote(facts.appimage || appdir)}`,
        },
        then: TEXT.then,
        run: TEXT.run,
      }
    : null;
  return {
    title: works ? TEXT.titleFuseWorks : TEXT.titleNoFuse,
    intro: (works ? TEXT.introFuseWorks : TEXT.introNoFuse) + TEXT.introTail,
    fuse,
    fuseBlocks,
    deb,
    allUsers,
  };
}
