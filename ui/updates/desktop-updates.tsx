// The Updates panel inside Settings: what the last check found, the install
// and check buttons, the automatic-check switch and the store page link.

import { useEffect, useMemo, useReducer } from 'preact/hooks';
import { useClient } from '../app/context';
import { checkUpdate, installUpdate } from '../bridge';
import { Button, Switch, openURL, px, type Palette } from '../kit';
import { LATEST_VERSION_URL, UPDATES_HINT, installLabel, shownNotes, statusLine } from './update-logic';
import { UpdatePanel, type UpdateOps } from './update-panel';

export interface DesktopUpdatesProps {
  theme: Palette;
  /** The host operations; the bridge and the app's client when not given. */
  ops?: UpdateOps;
}

export function DesktopUpdates({ theme, ops }: DesktopUpdatesProps) {
  const client = useClient();
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const panel = useMemo(
    () =>
      new UpdatePanel(
        ops ?? {
          checkUpdate,
          installUpdate,
          deviceSettingGet: (name) => client.deviceSettingGet(name),
          deviceSettingSet: (name, value) => client.deviceSettingSet(name, value),
        },
      ),
    [],
  );
  useEffect(() => {
    const off = panel.subscribe(() => redraw(0));
    void panel.open();
    return () => {
      off();
      panel.dispose();
    };
  }, [panel]);

  const { status, result, auto } = panel.state;
  const line = statusLine(status, result);
  const install = installLabel(status, result);
  const notes = shownNotes(status, result);
  const hint = { fontSize: px(12), lineHeight: px(17), color: theme.muted, margin: 0 };
  return (
    <div style={{ display: 'flex', flexDirection: 'column', gap: px(10) }}>
      <p style={hint}>{UPDATES_HINT}</p>
      <div role="status" aria-live="polite" style={{ fontSize: px(12), lineHeight: px(17), color: theme.ink }}>
        {line}
      </div>
      {install !== null && <Button theme={theme} primary label={install} onPress={() => void panel.install()} />}
      {notes !== null && <p style={{ ...hint, whiteSpace: 'pre-wrap' }}>{notes}</p>}
      <Button theme={theme} label="Check now" onPress={() => void panel.check()} />
      <div
        style={{
          display: 'flex',
          alignItems: 'center',
          gap: px(12),
          padding: `${px(10)} 0`,
          borderBottom: `1px solid ${theme.line}`,
        }}
      >
        <span style={{ flex: 1, fontSize: px(15), color: theme.ink }}>Check when Orvanel opens</span>
        <Switch
          theme={theme}
          value={auto}
          label="Check for updates when Orvanel opens"
          onChange={(on) => void panel.setAuto(on)}
        />
      </div>
      <Button
        theme={theme}
        label="Open the store page"
        onPress={() => void openURL(LATEST_VERSION_URL).catch(() => {})}
      />
    </div>
  );
}
