// Shows a one-off invite as a QR code of its link, its code and a countdown;
// the link's lifetime can be chosen and the link copied.

import { useEffect, useMemo, useState } from 'preact/hooks';
import { useClock, useEngine } from '../app/context';
import { INVITE_LIFETIMES_MS } from '../app/constants';
import type { NewInvite } from '../app/client';
import { countdown, inLastMinute } from '../app/time-text';
import { Button, Pills, font, px, type Palette } from '../kit';
import { Body, Heading, Pane, WIDE } from './pane';
import { qrModules, qrPath } from './qr';
import { copyInviteLink } from './shared-invites';

export const LIFETIME_OPTIONS = [
  { value: INVITE_LIFETIMES_MS[0], label: '10 min' },
  { value: INVITE_LIFETIMES_MS[1], label: '1 hour' },
  { value: INVITE_LIFETIMES_MS[2], label: '24 hours' },
];

export const QR_DARK = '#141824';
export const QR_LIGHT = '#ffffff';

export interface InviteScreenProps {
  theme: Palette;
  onCancel: () => void;
  /** Writes to the system clipboard; the page's clipboard when not given. */
  writeClipboard?: (text: string) => Promise<void>;
}

function systemClipboard(text: string): Promise<void> {
  const clipboard = (globalThis as { navigator?: Navigator }).navigator?.clipboard;
  if (!clipboard) return Promise.reject(new Error('no clipboard'));
  return clipboard.writeText(text);
}

export function InviteScreen({ theme, onCancel, writeClipboard = systemClipboard }: InviteScreenProps) {
  const { client, view } = useEngine();
  const [invite, setInvite] = useState<NewInvite | null>(null);
  const [lifetime, setLifetime] = useState(INVITE_LIFETIMES_MS[0]);
  const [copied, setCopied] = useState(false);
  const shownExpiry = invite ? (view.invites.find((i) => i.pub === invite.pub)?.expiresAt ?? invite.expiresAt) : null;
  const now = useClock(shownExpiry);

  useEffect(() => {
    let live = true;
    client
      .inviteCreate()
      .then((made) => live && setInvite(made))
      .catch(() => {
        // Offered only below the contact limit, but a pairing completed meanwhile
        // can still fill it: an empty pane would have no way back, so go home.
        if (live) onCancel();
      });
    return () => {
      live = false;
    };
  }, []);

  const link = invite?.link ?? '';
  const modules = useMemo(() => (link ? qrModules(link) : []), [link]);
  if (!invite) return <Pane theme={theme} />;

  // The expiry as the engine holds it now (it moves when the lifetime changes).
  const expiresAt = view.invites.find((i) => i.pub === invite.pub)?.expiresAt ?? invite.expiresAt;
  // The engine clock steps every 500 ms and may still stand before the
  // invite's creation: the countdown never starts above the chosen lifetime.
  const left = expiresAt - Math.max(now, invite.createdAt);
  const size = modules.length;

  const choose = async (ms: number) => {
    let answer;
    try {
      answer = await client.inviteSetLifetime(invite.pub, ms);
    } catch {
      return;
    }
    if (!answer) return;
    setLifetime(ms);
    setInvite({ ...invite, code: answer.code, link: answer.link, expiresAt: answer.expiresAt });
  };

  const copy = async () => setCopied(await copyInviteLink(writeClipboard, invite));

  return (
    <Pane theme={theme}>
      <Heading theme={theme}>Invite code</Heading>
      <div
        role="img"
        aria-label="Single-use invite code"
        style={{ background: QR_LIGHT, padding: px(14), borderRadius: px(16), lineHeight: 0 }}
      >
        <svg width={220} height={220} viewBox={`0 0 ${size} ${size}`} shape-rendering="crispEdges" aria-hidden="true">
          <rect width={size} height={size} fill={QR_LIGHT} />
          <path d={qrPath(modules)} fill={QR_DARK} />
        </svg>
      </div>
      <p style={{ margin: 0, fontSize: px(15), color: inLastMinute(left) ? theme.amber : theme.ink }}>
        {'Expires in '}
        <span style={{ fontVariantNumeric: 'tabular-nums' }}>{countdown(left)}</span>
      </p>
      <p
        style={{
          margin: 0,
          color: theme.muted,
          fontSize: px(10),
          maxWidth: px(300),
          overflow: 'hidden',
          display: '-webkit-box',
          WebkitLineClamp: 2,
          WebkitBoxOrient: 'vertical',
          wordBreak: 'break-all',
          userSelect: 'text',
          ...font.mono,
        }}
      >
        {invite.code}
      </p>
      <Body theme={theme}>
        Scan this with Orvanel on your phone, or let the other person scan it: it opens Orvanel, or the download page
        if they don't have it yet. It holds a one-off key, not your identity, and works once.
      </Body>
      <p style={{ margin: `${px(8)} 0 0`, fontSize: px(13), fontWeight: 700, color: theme.ink }}>
        Not together? Send it as a link
      </p>
      <Pills theme={theme} label="Link lasts" options={LIFETIME_OPTIONS} value={lifetime} onChange={(ms) => void choose(ms)} />
      <Button
        theme={theme}
        primary
        label={copied ? 'Link copied' : 'Copy invite link'}
        onPress={() => void copy()}
        style={WIDE}
      />
      <Button
        theme={theme}
        label="Cancel invite"
        onPress={() => {
          void client
            .inviteCancel(invite.pub)
            .catch(() => {})
            .then(onCancel);
        }}
        style={WIDE}
      />
    </Pane>
  );
}
