// A page that shows every control of the kit with a little state around it,
// so that tests can drive the controls in a real web view and a person can
// look at them. It records what the controls report in `window.kitEvents`.

import { render } from 'preact';
import { useState } from 'preact/hooks';
import {
  Avatar,
  Button,
  ColorModeButton,
  Dialog,
  ICONS,
  Icon,
  IconButton,
  Mark,
  Pills,
  Spinner,
  Switch,
  SOUNDS,
  playSound,
  setSoundPref,
  type SoundKey,
  ThemeModeContext,
  Toast,
  font,
  px,
  useTheme,
  type ColorMode,
} from '../index';

interface KitEvent {
  what: string;
  value?: unknown;
  at: number;
}

const events: KitEvent[] = [];
addEventListener('unhandledrejection', (e) => note('unhandled', String(e.reason)));

// Sound hooks for tests: play through the kit (there is no host here, so
// nothing is heard).
Object.assign(globalThis, {
  kitSounds: SOUNDS,
  kitPlay: (key: SoundKey, force?: boolean) => playSound(key, force),
  kitSetSound: (key: SoundKey, on: boolean) => setSoundPref(key, on),
});
(globalThis as { kitEvents?: KitEvent[] }).kitEvents = events;
const note = (what: string, value?: unknown) => events.push({ what, value, at: performance.now() });

const SAMPLE_AVATAR = {
  hue: 210,
  cells: [
    [true, false, true, false, true],
    [false, true, false, true, false],
    [true, true, true, true, true],
    [false, false, true, false, false],
    [true, false, false, false, true],
  ],
};

function Gallery() {
  const theme = useTheme();
  const [dialog, setDialog] = useState(false);
  const [toast, setToast] = useState<string | null>(null);
  const [choice, setChoice] = useState(300000);
  const [sound, setSound] = useState(false);
  (globalThis as { kitShowToast?: (t: string) => void }).kitShowToast = (t) => {
    note('toast-shown', t);
    setToast(t);
  };
  return (
    <div
      data-palette={theme.screen}
      style={{
        ...font.sans,
        position: 'fixed',
        inset: 0,
        overflow: 'auto',
        background: theme.screen,
        color: theme.ink,
        padding: px(16),
        display: 'flex',
        flexDirection: 'column',
        gap: px(12),
      }}
    >
      <div style={{ display: 'flex', alignItems: 'center', gap: px(12) }}>
        <Mark theme={theme} size={48} />
        <h1 style={{ ...font.display, fontSize: px(28), margin: '0' }}>Kit</h1>
        <ColorModeButton theme={theme} />
        <IconButton theme={theme} icon="gear" label="Settings" onPress={() => note('settings')} />
        <IconButton
          theme={theme}
          icon="trash"
          label="Remove"
          danger
          onPress={() => note('remove')}
        />
        <IconButton theme={theme} icon="send" label="Send" filled onPress={() => note('send')} />
      </div>
      <div style={{ display: 'flex', flexWrap: 'wrap', gap: px(10), color: theme.ink }}>
        {Object.keys(ICONS).map((name) => (
          <span key={name} data-icon={name}>
            <Icon name={name} size={24} color={theme.ink} />
          </span>
        ))}
        <span data-icon="unknown">
          <Icon name="unknown" size={24} color={theme.ink} />
        </span>
      </div>
      <div style={{ display: 'flex', gap: px(10) }}>
        <Avatar avatar={SAMPLE_AVATAR} size={40} />
        <Avatar avatar={{ hue: 30, cells: [] }} />
      </div>
      <Button theme={theme} label="Show invite code" primary onPress={() => note('primary')} />
      <Button theme={theme} label="Remove contact" danger onPress={() => note('danger')} />
      <Button theme={theme} label="Disabled" disabled onPress={() => note('disabled')} />
      <Button
        theme={theme}
        label="Open dialog"
        style={{ alignSelf: 'flex-start' }}
        onPress={() => setDialog(true)}
      />
      <Pills
        theme={theme}
        label="Delete after reading"
        options={[
          { value: 0, label: 'Off' },
          { value: 30000, label: '30 s' },
          { value: 300000, label: '5 min' },
          { value: 3600000, label: '1 h' },
          { value: 86400000, label: '1 day' },
        ]}
        value={choice}
        onChange={(v) => {
          note('pill', v);
          setChoice(v);
        }}
      />
      <div style={{ display: 'flex', alignItems: 'center', gap: px(12) }}>
        <Switch
          theme={theme}
          label="Message received sound"
          value={sound}
          onChange={(on) => {
            note('switch', on);
            setSound(on);
          }}
        />
        <Switch
          theme={theme}
          label="Locked switch"
          value={false}
          disabled
          onChange={(on) => note('locked-switch', on)}
        />
        <Spinner color={theme.accent} />
      </div>
      <p style={{ ...font.mono, color: theme.muted, margin: '0' }}>orvanel:1:abcdef0123</p>
      <Dialog
        theme={theme}
        visible={dialog}
        title="Remove this contact?"
        onClose={() => {
          note('dialog-close');
          setDialog(false);
        }}
      >
        <p style={{ margin: '0', fontSize: px(14), color: theme.muted }}>
          Amber Fox 12 and every message with them are deleted from this computer.
        </p>
        <Button theme={theme} label="Remove contact" danger onPress={() => note('dialog-remove')} />
        <Button theme={theme} label="Keep" onPress={() => setDialog(false)} />
      </Dialog>
      {toast !== null && (
        <Toast
          theme={theme}
          text={toast}
          onDone={() => {
            note('toast-done');
            setToast(null);
          }}
        />
      )}
    </div>
  );
}

function Root() {
  const [mode, setMode] = useState<ColorMode>('system');
  return (
    <ThemeModeContext.Provider
      value={{
        mode,
        setMode: (m) => {
          note('mode', m);
          setMode(m);
        },
      }}
    >
      <Gallery />
    </ThemeModeContext.Provider>
  );
}

render(<Root />, document.getElementById('root')!);
