// The settings page: colour mode, reply-clears, sounds, notifications, app
// lock, the screenshot note, the relays and Tor, updates, the tip link and the
// developer signature. Every switch takes effect and is stored at once.

import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { useClient } from '../app/context';
import type { LockEvent } from '../app/client';
import { desktopInfo, type DesktopInfo } from '../bridge';
import {
  Button,
  ColorModeButton,
  DEFAULT_PREFS,
  IconButton,
  SOUNDS,
  Switch,
  loadPrefs,
  loadSoundPrefs,
  openURL,
  playSound,
  px,
  setReplyClears,
  setSoundPref,
  useThemeMode,
  type Palette,
  type SoundPrefs,
} from '../kit';
import { LockScreen } from '../lock/lock-screen';
import type { SettingsProps } from '../root/screens';
import { DesktopUpdates } from '../updates/desktop-updates';
import {
  APP_LOCK_HINT,
  LOCK_EVENTS_NOTE,
  NOTIFY_HINT,
  NOTIFY_LABEL,
  NOTIFY_SETTING,
  REPLY_CLEARS_HINT,
  SOUNDS_HINT,
  TIP_URL,
  colorModeHint,
  eventTime,
  lockEventRows,
  playSoundName,
  screenshotsText,
  tipHint,
} from './settings-logic';
import { NetworkSection } from './network';
import { SiteSignature } from './site-signature';

const hairline = (theme: Palette) => `1px solid ${theme.line}`;
const hintStyle = (theme: Palette) => ({ fontSize: px(12), lineHeight: px(17), color: theme.muted, margin: 0 });

function Heading({ theme, text }: { theme: Palette; text: string }) {
  return (
    <h2 style={{ fontSize: px(13), fontWeight: 700, letterSpacing: px(0.6), marginTop: px(10), marginBottom: 0, color: theme.ink }}>
      {text}
    </h2>
  );
}

function Row({ theme, children }: { theme: Palette; children: ComponentChildren }) {
  return (
    <div style={{ display: 'flex', alignItems: 'center', gap: px(12), padding: px(10), borderBottom: hairline(theme) }}>
      {children}
    </div>
  );
}

function Label({ theme, text, hint }: { theme: Palette; text: string; hint?: string }) {
  return (
    <div style={{ flex: 1, minWidth: 0 }}>
      <div style={{ fontSize: px(15), color: theme.ink }}>{text}</div>
      {hint !== undefined && <p style={hintStyle(theme)}>{hint}</p>}
    </div>
  );
}

export function Settings({ theme, onBack }: SettingsProps) {
  const client = useClient();
  const { mode } = useThemeMode();
  const [sounds, setSounds] = useState<SoundPrefs>({ ...DEFAULT_PREFS });
  const [replyClears, setReplyClearsShown] = useState(true);
  const [notify, setNotify] = useState(false);
  // Set once the user flips the notification switch, so that a slower read does not undo it.
  const notifyTouched = useRef(false);
  const [events, setEvents] = useState<LockEvent[]>([]);
  const [info, setInfo] = useState<DesktopInfo | null>(null);
  const [changingPin, setChangingPin] = useState(false);

  const loadEvents = () => {
    client.lockEvents().then(setEvents, () => {});
  };

  // Everything is read once when the page opens; each read on its own, so
  // that one failure leaves only its own default shown.
  useEffect(() => {
    let live = true;
    const keep =
      <T,>(apply: (value: T) => void) =>
      (value: T) => {
        if (live) apply(value);
      };
    loadSoundPrefs().then(keep(setSounds), () => {});
    loadPrefs().then(keep((p) => setReplyClearsShown(p.replyClears)), () => {});
    client.settingGet(NOTIFY_SETTING).then(
      keep((text) => {
        if (!notifyTouched.current) setNotify(text === '1');
      }),
      () => {},
    );
    client.lockEvents().then(keep(setEvents), () => {});
    desktopInfo().then(keep(setInfo), () => {});
    return () => {
      live = false;
    };
  }, []);

  if (changingPin) {
    return (
      <LockScreen
        theme={theme}
        initial="set"
        onUnlocked={() => {
          setChangingPin(false);
          loadEvents();
        }}
      />
    );
  }

  const rows = lockEventRows(events);
  const cell = { padding: `${px(4)} ${px(6)}`, textAlign: 'left' as const };
  return (
    <div style={{ display: 'flex', flexDirection: 'column', height: '100%', background: theme.bg }}>
      <div
        style={{
          display: 'flex',
          alignItems: 'center',
          gap: px(12),
          padding: `${px(10)} ${px(14)}`,
          borderBottom: hairline(theme),
        }}
      >
        <IconButton theme={theme} icon="back" label="Back" onPress={onBack} />
        <h1 style={{ fontSize: px(20), fontWeight: 700, margin: 0, color: theme.ink }}>Settings</h1>
      </div>
      <div style={{ flex: 1, overflowY: 'auto', padding: px(18), display: 'flex', flexDirection: 'column', gap: px(10) }}>
        <Heading theme={theme} text="Appearance" />
        <Row theme={theme}>
          <Label theme={theme} text="Colour mode" hint={colorModeHint(mode)} />
          <ColorModeButton theme={theme} />
        </Row>

        <Heading theme={theme} text="Conversation" />
        <Row theme={theme}>
          <Label theme={theme} text="Replying clears the screen" hint={REPLY_CLEARS_HINT} />
          <Switch
            theme={theme}
            value={replyClears}
            label="Replying clears the screen"
            onChange={(on) => {
              setReplyClearsShown(on);
              void setReplyClears(on);
            }}
          />
        </Row>

        <Heading theme={theme} text="Sounds" />
        <p style={hintStyle(theme)}>{SOUNDS_HINT}</p>
        {SOUNDS.map((s) => (
          <Row theme={theme} key={s.key}>
            <Label theme={theme} text={s.label} />
            <IconButton theme={theme} icon="play" label={playSoundName(s.label)} onPress={() => playSound(s.key, true)} />
            <Switch
              theme={theme}
              value={sounds[s.key]}
              label={`${s.label} sound`}
              onChange={(on) => {
                setSounds((p) => ({ ...p, [s.key]: on }));
                setSoundPref(s.key, on).then(setSounds, () => {});
              }}
            />
          </Row>
        ))}

        <Heading theme={theme} text="Notifications" />
        <Row theme={theme}>
          <Label theme={theme} text={NOTIFY_LABEL} hint={NOTIFY_HINT} />
          <Switch
            theme={theme}
            value={notify}
            label={NOTIFY_LABEL}
            onChange={(on) => {
              notifyTouched.current = true;
              setNotify(on);
              client.settingSet(NOTIFY_SETTING, on ? '1' : '0').catch(() => {});
            }}
          />
        </Row>

        <Heading theme={theme} text="App lock" />
        <p style={hintStyle(theme)}>{APP_LOCK_HINT}</p>
        <Button theme={theme} label="Change PIN" onPress={() => setChangingPin(true)} />
        {rows.length > 0 && (
          <>
            <table aria-label="Recent lock events" style={{ borderCollapse: 'collapse', width: '100%' }}>
              <thead>
                <tr style={{ ...hintStyle(theme), fontWeight: 700 }}>
                  <th style={cell}>LOCK EVENT</th>
                  <th style={cell}>WHEN</th>
                </tr>
              </thead>
              <tbody>
                {rows.map((r, i) => (
                  <tr key={i} style={{ fontSize: px(13) }}>
                    <td style={{ ...cell, color: theme.ink }}>{r.label}</td>
                    <td style={{ ...cell, color: theme.muted }}>{eventTime(r.at)}</td>
                  </tr>
                ))}
              </tbody>
            </table>
            <p style={hintStyle(theme)}>{LOCK_EVENTS_NOTE}</p>
          </>
        )}

        {info !== null && (
          <>
            <Heading theme={theme} text="Screenshots" />
            <p style={hintStyle(theme)}>{screenshotsText(info.captureBlocked)}</p>
          </>
        )}

        <Heading theme={theme} text="Network" />
        <NetworkSection theme={theme} />

        <Heading theme={theme} text="Updates" />
        <DesktopUpdates theme={theme} />

        {TIP_URL !== null && (
          <>
            <Heading theme={theme} text="Support Orvanel" />
            <p style={hintStyle(theme)}>{tipHint()}</p>
            <Button
              theme={theme}
              label="Leave a tip"
              onPress={() => void openURL(TIP_URL!).catch(() => {})}
            />
          </>
        )}

        <SiteSignature />
      </div>
    </div>
  );
}
