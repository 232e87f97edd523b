// The layout the three pairing screens share.

import type { ComponentChildren } from 'preact';
import type { CSSProperties } from 'preact';
import { font, px, type Palette } from '../kit';

export const paneStyle = (theme: Palette): CSSProperties => ({
  minHeight: '100%',
  boxSizing: 'border-box',
  display: 'flex',
  flexDirection: 'column',
  alignItems: 'center',
  justifyContent: 'center',
  padding: px(28),
  gap: px(16),
  background: theme.screen,
  overflowY: 'auto',
  ...font.sans,
});

export const WIDE: CSSProperties = { width: '100%', maxWidth: px(340) };

export function Pane({ theme, children }: { theme: Palette; children?: ComponentChildren }) {
  return <div style={paneStyle(theme)}>{children}</div>;
}

export function Heading({ theme, children }: { theme: Palette; children: string }) {
  return <h1 style={{ margin: 0, fontSize: px(24), fontWeight: 700, color: theme.ink }}>{children}</h1>;
}

export function Body({ theme, children, color }: { theme: Palette; children: ComponentChildren; color?: string }) {
  return (
    <p
      style={{
        margin: 0,
        fontSize: px(15),
        textAlign: 'center',
        lineHeight: px(22),
        maxWidth: px(340),
        color: color ?? theme.muted,
      }}
    >
      {children}
    </p>
  );
}
