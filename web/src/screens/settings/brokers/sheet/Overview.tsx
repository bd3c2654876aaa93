// The sheet's head and what it says about the broker before any account:
// status, access terms and cost, official sources and capabilities.
import { openSafeLink, safeLinkHost } from "../../../../shell/safeLink";
import { availabilityLabel, type Broker, capabilityText, type Connection, officialSources } from "../model";
import { Block } from "./parts";

const ACCESS_INFO = (date: string) =>
  `Prices and terms are the broker's own, checked on ${date}. API access and market data are billed separately by most brokers, and registration does not establish current retail operation or API access.`;

export function SheetHead({ broker, connection, onDone }: { broker: Broker; connection: Connection | null; onDone(): void }) {
  return (
    <div className="row row--spread">
      <div className="stack">
        {connection && <strong className="broker-sheet__status">{(connection.status ?? "").replaceAll("_", " ").toUpperCase()}</strong>}
        <span className="muted">{`${availabilityLabel(broker)} · checked ${broker.checked_on ?? "—"}`}</span>
      </div>
      <button type="button" onClick={onDone}>
        Done
      </button>
    </div>
  );
}

export function AccessBlock({ broker }: { broker: Broker }) {
  const sources = officialSources(broker, (raw) => safeLinkHost(raw, { refuseLocal: true }));
  return (
    <Block title="Access and cost" note={broker.onboarding} info={ACCESS_INFO(broker.checked_on ?? "—")}>
      <dl className="facts">
        <div className="facts__pair">
          <dt>Availability</dt>
          <dd>{availabilityLabel(broker)}</dd>
        </div>
        <div className="facts__pair">
          <dt>API access</dt>
          <dd>{broker.api_access_price || "—"}</dd>
        </div>
        <div className="facts__pair">
          <dt>Market data</dt>
          <dd>{broker.market_data_price || "—"}</dd>
        </div>
      </dl>
      {broker.implementation_caveat && <p className="muted">{broker.implementation_caveat}</p>}
      {sources.map((s) => (
        <button key={s.url} type="button" className="link-button" onClick={() => openSafeLink(s.url, { refuseLocal: true })}>
          {`Official source · ${s.host}`}
        </button>
      ))}
    </Block>
  );
}

export function CapabilitiesBlock({ broker }: { broker: Broker }) {
  const caps = broker.capabilities ?? {};
  return (
    <Block title="Capabilities" note="What this connector has been verified to read.">
      <dl className="facts">
        {(
          [
            ["Holdings", caps.holdings],
            ["Transaction history", caps.transactions],
            ["Live prices", caps.live_prices],
            ["Historical prices", caps.historical_prices],
          ] as const
        ).map(([name, value]) => (
          <div key={name} className="facts__pair">
            <dt>{name}</dt>
            <dd>{capabilityText(value)}</dd>
          </div>
        ))}
      </dl>
    </Block>
  );
}
