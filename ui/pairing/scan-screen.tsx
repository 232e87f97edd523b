// The paste form: the guest enters the code or link the host sent.

import { useMemo, useReducer, useState } from 'preact/hooks';
import { useEngine } from '../app/context';
import type { Safety } from '../app/types';
import { Button, font, px, type Palette } from '../kit';
import { CodeEntry } from './code-entry';
import { Body, Heading, Pane, WIDE } from './pane';

export interface ScanScreenProps {
  theme: Palette;
  onScanned: (safety: Safety, expiresAt: number, remote: boolean) => void;
  onCancel: () => void;
}

export function ScanScreen({ theme, onScanned, onCancel }: ScanScreenProps) {
  const { client } = useEngine();
  const [text, setText] = useState('');
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const latest = useMemo(() => ({ onScanned }), []);
  latest.onScanned = onScanned;
  const entry = useMemo(
    () =>
      new CodeEntry(
        (code) => client.scan(code),
        (...a) => latest.onScanned(...a),
        () => Date.now(),
        () => redraw(0),
      ),
    [],
  );

  return (
    <Pane theme={theme}>
      <Heading theme={theme}>Paste a code</Heading>
      <Body theme={theme}>Paste the invite code or link someone sent you. Then call them to compare the 4 symbols.</Body>
      <textarea
        aria-label="Invite code"
        placeholder="orvanel:1:… or the invite link"
        autoComplete="off"
        autoCorrect="off"
        autoCapitalize="off"
        spellcheck={false}
        rows={4}
        value={text}
        onInput={(e) => setText((e.currentTarget as HTMLTextAreaElement).value)}
        style={{
          ...WIDE,
          boxSizing: 'border-box',
          border: `1px solid ${theme.line}`,
          background: theme.panel,
          color: theme.ink,
          borderRadius: px(12),
          padding: px(12),
          fontSize: px(14),
          resize: 'vertical',
          ...font.mono,
        }}
      />
      {entry.reason !== '' && <Body theme={theme} color={theme.danger}>{entry.reason}</Body>}
      <Button theme={theme} primary label="Use code" onPress={() => void entry.use(text)} style={WIDE} />
      <Button theme={theme} label="Back" onPress={onCancel} style={WIDE} />
    </Pane>
  );
}
