// Loaded lazily: the licences of the fonts the interface ships.
const FONTS = [
  { family: "Bricolage Grotesque", licence: "/licenses/OFL-BricolageGrotesque.txt" },
  { family: "JetBrains Mono", licence: "/licenses/OFL-JetBrainsMono.txt" },
];

export default function Credits() {
  return (
    <section className="credits" aria-label="Font credits">
      <ul>
        {FONTS.map((font) => (
          <li key={font.family}>
            <span className="credits__family">{font.family}</span> is published under the SIL Open Font License 1.1{" "}
            <code className="credits__path">{font.licence}</code>.
          </li>
        ))}
      </ul>
    </section>
  );
}
