// The settings screen's Network section: the relay list with each relay's
// live state (from the view), adding, removing and restoring the relays, and
// the switch that sends every connection through Tor.

import type { ComponentChildren } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { useClient, useView } from '../app/context';
import type { NetworkRefusal } from '../app/client';
import { Button, Dialog, IconButton, Switch, px, type Palette } from '../kit';
import {
  NETWORK_HINT,
  REFUSAL_TEXTS,
  REMOVE_TITLE,
  TOR_HINT,
  TOR_LABEL,
  relayStateText,
  removeText,
} from './network-logic';

const hintStyle = (theme: Palette) => ({ fontSize: px(12), lineHeight: px(17), color: theme.muted, margin: 0 });

function Field({
  theme,
  label,
  value,
  onInput,
  onCommit,
  placeholder,
}: {
  theme: Palette;
  label: string;
  value: string;
  onInput: (text: string) => void;
  onCommit: () => void;
  placeholder?: string;
}) {
  return (
    <input
      aria-label={label}
      placeholder={placeholder}
      autoComplete="off"
      spellcheck={false}
      value={value}
      onInput={(e) => onInput((e.currentTarget as HTMLInputElement).value)}
      onKeyDown={(e) => {
        if (e.key === 'Enter') onCommit();
      }}
      style={{
        flex: 1,
        minWidth: 0,
        boxSizing: 'border-box',
        border: `1px solid ${theme.line}`,
        background: theme.panel,
        color: theme.ink,
        borderRadius: px(10),
        padding: px(10),
        fontSize: px(14),
      }}
    />
  );
}

function Refused({ theme, reason }: { theme: Palette; reason: NetworkRefusal | null }): ComponentChildren {
  if (reason === null) return null;
  return (
    <p role="alert" style={{ ...hintStyle(theme), color: theme.danger }}>
      {REFUSAL_TEXTS[reason]}
    </p>
  );
}

export function NetworkSection({ theme }: { theme: Palette }) {
  const client = useClient();
  const view = useView();
  const rows = view?.relays.list ?? [];
  const [tor, setTor] = useState(false);
  const [proxy, setProxy] = useState('127.0.0.1:9050');
  const [proxyRefused, setProxyRefused] = useState<NetworkRefusal | null>(null);
  const [address, setAddress] = useState('');
  const [addRefused, setAddRefused] = useState<NetworkRefusal | null>(null);
  const [removing, setRemoving] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    client.networkGet().then(
      (route) => {
        if (!live) return;
        setTor(route.tor);
        setProxy(route.proxy);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);

  const applyRoute = (on: boolean) => {
    client.networkSetTor(on, proxy).then(
      (answer) => {
        if (!answer.ok) {
          setProxyRefused(answer.reason);
          return;
        }
        setProxyRefused(null);
        setTor(answer.tor);
        setProxy(answer.proxy);
      },
      () => {},
    );
  };

  const add = () => {
    client.relayAdd(address).then(
      (answer) => {
        if (!answer.ok) {
          setAddRefused(answer.reason);
          return;
        }
        setAddRefused(null);
        setAddress('');
      },
      () => {},
    );
  };

  return (
    <>
      <p style={hintStyle(theme)}>{NETWORK_HINT}</p>
      <ul aria-label="Relays" style={{ listStyle: 'none', margin: 0, padding: 0 }}>
        {rows.map((row) => (
          <li
            key={row.url}
            aria-label={row.url}
            style={{ display: 'flex', alignItems: 'center', gap: px(12), padding: px(10), borderBottom: `1px solid ${theme.line}` }}
          >
            <div style={{ flex: 1, minWidth: 0 }}>
              <div style={{ fontSize: px(15), color: theme.ink, overflowWrap: 'anywhere' }}>{row.url}</div>
              <p style={{ ...hintStyle(theme), color: row.state === 'failed' ? theme.danger : theme.muted }}>
                {relayStateText(row)}
              </p>
            </div>
            {rows.length > 1 && (
              <IconButton theme={theme} icon="close" label={`Remove ${row.url}`} onPress={() => setRemoving(row.url)} />
            )}
          </li>
        ))}
      </ul>
      <div style={{ display: 'flex', gap: px(10), alignItems: 'center' }}>
        <Field
          theme={theme}
          label="Relay address"
          placeholder="wss://…"
          value={address}
          onInput={(text) => {
            setAddress(text);
            setAddRefused(null);
          }}
          onCommit={add}
        />
        <Button theme={theme} label="Add a relay" onPress={add} />
      </div>
      <Refused theme={theme} reason={addRefused} />
      <Button theme={theme} label="Use the default relays" onPress={() => void client.relaysReset().catch(() => {})} />

      <div style={{ display: 'flex', alignItems: 'center', gap: px(12), padding: px(10), borderBottom: `1px solid ${theme.line}` }}>
        <div style={{ flex: 1, minWidth: 0 }}>
          <div style={{ fontSize: px(15), color: theme.ink }}>{TOR_LABEL}</div>
          <p style={hintStyle(theme)}>{TOR_HINT}</p>
        </div>
        <Switch theme={theme} value={tor} label={TOR_LABEL} onChange={applyRoute} />
      </div>
      <div style={{ display: 'flex', gap: px(10), alignItems: 'center' }}>
        <Field
          theme={theme}
          label="Proxy address"
          value={proxy}
          onInput={(text) => {
            setProxy(text);
            setProxyRefused(null);
          }}
          onCommit={() => applyRoute(tor)}
        />
        <Button theme={theme} label="Use this proxy" onPress={() => applyRoute(tor)} />
      </div>
      <Refused theme={theme} reason={proxyRefused} />

      <Dialog theme={theme} visible={removing !== null} onClose={() => setRemoving(null)} title={REMOVE_TITLE}>
        <p style={{ margin: 0, fontSize: px(14), lineHeight: px(20), color: theme.muted }}>
          {removing === null ? '' : removeText(removing)}
        </p>
        <Button
          theme={theme}
          danger
          label="Remove relay"
          onPress={() => {
            if (removing !== null) void client.relayRemove(removing).catch(() => {});
            setRemoving(null);
          }}
        />
        <Button theme={theme} label="Keep" onPress={() => setRemoving(null)} />
      </Dialog>
    </>
  );
}
