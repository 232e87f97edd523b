// The new group screen: pick up to seven contacts and create the group,
// which sends each of them an invite over the private chat with them.

import { useRef, useState } from 'preact/hooks';
import { useEngine } from '../app/context';
import { Avatar, Button, IconButton, Switch, px } from '../kit';
import type { NewGroupProps } from '../root/screens';
import { NEW_GROUP_NOTE, createLabel, newGroupBanner, pickDisabled, pickerContacts, togglePick } from './group-logic';

export function NewGroup({ theme, onCancel, onCreated }: NewGroupProps) {
  const { client, view } = useEngine();
  const [picked, setPickedState] = useState<string[]>([]);
  const pickedRef = useRef(picked);
  const [busy, setBusy] = useState(false);
  const busyRef = useRef(false);
  const live = useRef(true);

  const setPicked = (next: string[]) => {
    pickedRef.current = next;
    setPickedState(next);
  };

  const create = async () => {
    if (busyRef.current || pickedRef.current.length === 0) return;
    busyRef.current = true;
    setBusy(true);
    let id: string | null = null;
    try {
      id = await client.groupCreate(pickedRef.current);
    } catch {
      id = null;
    }
    busyRef.current = false;
    if (!live.current) return;
    setBusy(false);
    if (id !== null) onCreated(id);
  };

  const contacts = pickerContacts(view.contacts);
  const hairline = `1px solid ${theme.line}`;
  return (
    <div
      ref={(el) => {
        live.current = el !== null;
      }}
      style={{ position: 'absolute', inset: 0, display: 'flex', flexDirection: 'column', background: theme.screen, color: theme.ink }}
    >
      <header style={{ display: 'flex', alignItems: 'center', gap: px(10), padding: `${px(10)} ${px(14)}`, borderBottom: hairline }}>
        <IconButton theme={theme} icon="back" label="Back to contacts" onPress={onCancel} />
        <h1 style={{ fontSize: px(20), fontWeight: 700, margin: 0 }}>New group</h1>
      </header>
      <div
        style={{
          fontSize: px(12),
          textAlign: 'center',
          color: theme.muted,
          padding: `${px(7)} ${px(14)}`,
          borderBottom: hairline,
        }}
      >
        {newGroupBanner(picked.length)}
      </div>
      <div style={{ flex: 1, minHeight: 0, overflowY: 'auto', padding: `0 ${px(16)}` }}>
        <div
          style={{
            display: 'flex',
            justifyContent: 'space-between',
            fontSize: px(11),
            fontWeight: 700,
            letterSpacing: px(0.8),
            color: theme.muted,
            padding: `${px(10)} ${px(10)} ${px(4)}`,
          }}
        >
          <span>CONTACT</span>
          <span>IN GROUP</span>
        </div>
        {contacts.map((c) => (
          <div key={c.id} style={{ display: 'flex', alignItems: 'center', gap: px(12), padding: px(10), borderBottom: hairline }}>
            <Avatar avatar={c.avatar} size={36} />
            <span
              style={{
                flex: 1,
                minWidth: 0,
                fontSize: px(16),
                fontWeight: 700,
                whiteSpace: 'nowrap',
                overflow: 'hidden',
                textOverflow: 'ellipsis',
              }}
            >
              {c.alias}
            </span>
            <Switch
              theme={theme}
              value={picked.includes(c.id)}
              disabled={pickDisabled(picked, c.id)}
              label={`Add ${c.alias} to the group`}
              onChange={(on) => setPicked(togglePick(pickedRef.current, c.id, on))}
            />
          </div>
        ))}
      </div>
      <div style={{ display: 'flex', flexDirection: 'column', gap: px(10), padding: px(16) }}>
        <Button
          theme={theme}
          primary
          label={createLabel(busy)}
          disabled={busy || picked.length === 0}
          onPress={() => void create()}
        />
        <p style={{ margin: 0, fontSize: px(12), textAlign: 'center', color: theme.muted }}>{NEW_GROUP_NOTE}</p>
      </div>
    </div>
  );
}
