// The start screen of the unlocked application: contacts and groups, the
// relay status, and the ways to pair, open, remove, leave and start groups.

import { useState } from 'preact/hooks';
import type { CSSProperties } from 'preact';
import { useEngine } from '../app/context';
import { CONTACTS_FULL } from '../app/constants';
import { badgeLabel } from '../app/counts';
import {
  Avatar,
  Button,
  ColorModeButton,
  Dialog,
  IconButton,
  Mark,
  font,
  px,
  type AvatarRecord,
  type Palette,
} from '../kit';
import { homeModel, type ContactRow, type GroupRow } from './home-model';

export interface HomeProps {
  theme: Palette;
  onInvite: () => void;
  onScan: () => void;
  onOpen: (contactId: string) => void;
  onOpenGroup: (groupId: string) => void;
  onNewGroup: () => void;
  onToast: (text: string) => void;
  onSettings: () => void;
}

export const RELAY_GREEN = '#2fb36b';
export const ALERTS_NOTE =
  'SOS and Help are sent from the Orvanel app on your phone, which can include your location. Alerts your contacts send still arrive here.';

/** The count of unread messages pinned to an avatar's corner; nothing for 0. */
export function UnreadBadge({ theme, count }: { theme: Palette; count: number }) {
  const label = badgeLabel(count);
  if (label === '') return null;
  return (
    <span
      aria-hidden="true"
      style={{
        position: 'absolute',
        top: px(-6),
        right: px(-8),
        minWidth: px(20),
        height: px(20),
        boxSizing: 'border-box',
        padding: `0 ${px(5)}`,
        borderRadius: px(10),
        background: theme.accent,
        border: `2px solid ${theme.bg}`,
        color: '#ffffff',
        fontSize: px(11),
        fontWeight: 800,
        lineHeight: px(16),
        whiteSpace: 'nowrap',
        textAlign: 'center',
      }}
    >
      {label}
    </span>
  );
}

function BadgedAvatar({ theme, avatar, count }: { theme: Palette; avatar: AvatarRecord; count: number }) {
  return (
    <span style={{ position: 'relative', flex: 'none', display: 'block' }}>
      <Avatar avatar={avatar} size={40} />
      <UnreadBadge theme={theme} count={count} />
    </span>
  );
}

type Removal = { kind: 'contact'; id: string; alias: string } | { kind: 'group'; id: string; end: boolean };

export function Home(props: HomeProps) {
  const { theme } = props;
  const { client, view } = useEngine();
  const [dialog, setDialog] = useState<Removal | null>(null);
  const model = homeModel(view);
  const close = () => setDialog(null);

  const head: CSSProperties = {
    display: 'flex',
    justifyContent: 'space-between',
    alignItems: 'center',
    fontSize: px(11),
    fontWeight: 700,
    letterSpacing: '0.8px',
    color: theme.muted,
    padding: `${px(8)} 0`,
    borderBottom: `1px solid ${theme.line}`,
  };

  return (
    <div style={{ height: '100%', display: 'flex', flexDirection: 'column', background: theme.screen, ...font.sans }}>
      <header
        style={{
          display: 'flex',
          alignItems: 'center',
          justifyContent: 'space-between',
          padding: `${px(14)} ${px(20)}`,
        }}
      >
        <h1 style={{ margin: 0, fontSize: px(28), fontWeight: 700, letterSpacing: '-0.4px', color: theme.ink }}>
          Orvanel
        </h1>
        <div style={{ display: 'flex', alignItems: 'center', gap: px(12) }}>
          <span
            role="status"
            aria-label={model.relayName}
            style={{ display: 'flex', alignItems: 'center', gap: px(6) }}
          >
            <span
              data-testid="relay-dot"
              style={{
                width: px(8),
                height: px(8),
                borderRadius: '50%',
                background: model.relaysUp ? RELAY_GREEN : theme.muted,
              }}
            />
            <span aria-hidden="true" style={{ color: theme.muted, fontSize: px(12) }}>
              {model.relayText}
            </span>
          </span>
          <ColorModeButton theme={theme} />
          <IconButton theme={theme} icon="gear" label="Settings" onPress={props.onSettings} />
        </div>
      </header>

      {model.empty ? (
        <div
          style={{
            flex: 1,
            display: 'flex',
            flexDirection: 'column',
            alignItems: 'center',
            justifyContent: 'center',
            padding: px(32),
            gap: px(12),
          }}
        >
          <Mark theme={theme} size={72} />
          <h2 style={{ margin: 0, fontSize: px(22), fontWeight: 700, color: theme.ink }}>Private chat</h2>
          <p style={{ margin: 0, fontSize: px(15), textAlign: 'center', lineHeight: px(22), color: theme.muted }}>
            No name, number or email. Add someone by showing them your code, or scan theirs. Each contact gets a
            new key, and your alias for them is made from it.
          </p>
        </div>
      ) : (
        <div style={{ flex: 1, overflowY: 'auto', padding: `0 ${px(16)}` }}>
          <div style={head}>
            <span>CONTACT</span>
            <span>ACTIONS</span>
          </div>
          {model.contacts.map((row) => (
            <ContactLine
              key={row.contact.id}
              theme={theme}
              row={row}
              onOpen={() => props.onOpen(row.contact.id)}
              onRemove={() => setDialog({ kind: 'contact', id: row.contact.id, alias: row.contact.alias })}
            />
          ))}
          <div style={{ ...head, marginTop: px(18) }}>
            <span>GROUPS</span>
            {model.canStartGroup && (
              <IconButton theme={theme} icon="plus" label="New group" onPress={props.onNewGroup} />
            )}
          </div>
          {model.groups.length === 0 ? (
            <p style={{ margin: 0, padding: `${px(12)} 0`, fontSize: px(13), color: theme.muted }}>
              No groups yet. A group is up to 8 people, all your contacts or theirs. Tap + to start one.
            </p>
          ) : (
            model.groups.map((row) => (
              <GroupLine
                key={row.group.id}
                theme={theme}
                row={row}
                onOpen={() => props.onOpenGroup(row.group.id)}
                onRemove={() => setDialog({ kind: 'group', id: row.group.id, end: row.action === 'End group' })}
              />
            ))
          )}
        </div>
      )}

      <div style={{ padding: px(16), display: 'flex', flexDirection: 'column', gap: px(10) }}>
        {model.contacts.length > 0 && (
          <p
            style={{
              margin: 0,
              fontSize: px(11),
              textAlign: 'center',
              lineHeight: px(15),
              color: theme.muted,
            }}
          >
            {ALERTS_NOTE}
          </p>
        )}
        {model.full ? (
          <p style={{ margin: 0, textAlign: 'center', color: theme.muted }}>{CONTACTS_FULL}</p>
        ) : (
          <>
            <Button theme={theme} primary label="Show invite code" onPress={props.onInvite} style={{ width: '100%' }} />
            <Button theme={theme} label="Paste a code" onPress={props.onScan} style={{ width: '100%' }} />
          </>
        )}
      </div>

      <Dialog
        theme={theme}
        visible={dialog?.kind === 'contact'}
        onClose={close}
        title="Remove this contact?"
      >
        <DialogText theme={theme}>
          {dialog?.kind === 'contact'
            ? `${dialog.alias} and every message with them are deleted from this computer. To chat again you need to pair again.`
            : ''}
        </DialogText>
        <Button
          theme={theme}
          danger
          label="Remove contact"
          onPress={() => {
            if (dialog?.kind === 'contact') void client.removeContact(dialog.id).catch(() => {});
            close();
          }}
        />
        <Button theme={theme} label="Keep" onPress={close} />
      </Dialog>
      <Dialog
        theme={theme}
        visible={dialog?.kind === 'group'}
        onClose={close}
        title={dialog?.kind === 'group' && dialog.end ? 'End this group?' : 'Leave this group?'}
      >
        <DialogText theme={theme}>
          {dialog?.kind === 'group' && dialog.end
            ? 'You started this group. Ending it closes it for everyone and deletes it from this computer.'
            : "The group and its messages are deleted from this computer. The others get a new group key, so you can't read anything sent after you leave."}
        </DialogText>
        <Button
          theme={theme}
          danger
          label={dialog?.kind === 'group' && dialog.end ? 'End group' : 'Leave group'}
          onPress={() => {
            if (dialog?.kind === 'group') void client.groupLeave(dialog.id).catch(() => {});
            close();
          }}
        />
        <Button theme={theme} label="Stay" onPress={close} />
      </Dialog>
    </div>
  );
}

function DialogText({ theme, children }: { theme: Palette; children: string }) {
  return <p style={{ margin: 0, fontSize: px(14), lineHeight: px(20), color: theme.muted }}>{children}</p>;
}

const rowStyle = (theme: Palette): CSSProperties => ({
  display: 'flex',
  alignItems: 'center',
  gap: px(12),
  padding: `${px(12)} 0`,
  borderBottom: `1px solid ${theme.line}`,
});

const openStyle: CSSProperties = {
  flex: 1,
  minWidth: 0,
  display: 'flex',
  alignItems: 'center',
  gap: px(12),
  background: 'none',
  border: 'none',
  padding: 0,
  textAlign: 'left',
  cursor: 'pointer',
  font: 'inherit',
};

function Texts({ theme, title, line }: { theme: Palette; title: string; line: string }) {
  const one: CSSProperties = { whiteSpace: 'nowrap', overflow: 'hidden', textOverflow: 'ellipsis' };
  return (
    <span style={{ minWidth: 0, display: 'flex', flexDirection: 'column', gap: px(2) }}>
      <span style={{ ...one, fontSize: px(16), fontWeight: 600, color: theme.ink }}>{title}</span>
      <span style={{ ...one, fontSize: px(12), color: theme.muted }}>{line}</span>
    </span>
  );
}

function ContactLine(p: { theme: Palette; row: ContactRow; onOpen: () => void; onRemove: () => void }) {
  const { theme, row } = p;
  return (
    <div style={rowStyle(theme)}>
      <button type="button" aria-label={row.name} style={openStyle} onClick={p.onOpen}>
        <BadgedAvatar theme={theme} avatar={row.contact.avatar} count={row.unread} />
        <Texts theme={theme} title={row.contact.alias} line={row.line} />
      </button>
      <span style={{ display: 'flex', gap: px(8) }}>
        <IconButton theme={theme} icon="chat" label="Open chat" onPress={p.onOpen} />
        <IconButton theme={theme} icon="trash" label="Remove contact" danger onPress={p.onRemove} />
      </span>
    </div>
  );
}

function GroupLine(p: { theme: Palette; row: GroupRow; onOpen: () => void; onRemove: () => void }) {
  const { theme, row } = p;
  return (
    <div style={rowStyle(theme)}>
      <button type="button" aria-label={row.name} style={openStyle} onClick={p.onOpen}>
        <BadgedAvatar theme={theme} avatar={row.group.avatar} count={row.unread} />
        <Texts theme={theme} title={row.title} line={row.line} />
      </button>
      <span style={{ display: 'flex', gap: px(8) }}>
        <IconButton theme={theme} icon="chat" label="Open group" onPress={p.onOpen} />
        <IconButton theme={theme} icon="trash" label={row.action} danger onPress={p.onRemove} />
      </span>
    </div>
  );
}
