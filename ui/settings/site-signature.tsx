// The developer signature: a small dark chip of dots that links to the
// developer's page.

import { useState } from 'preact/hooks';
import { openURL, px } from '../kit';
import { SIGNATURE_BYTES, SIGNATURE_URL, signatureDots } from './signature';

export function SiteSignature() {
  const [pressed, setPressed] = useState(false);
  return (
    <div style={{ display: 'flex', justifyContent: 'center', marginTop: px(28), marginBottom: px(12) }}>
      <a
        href={SIGNATURE_URL}
        role="link"
        aria-label="Developer signature"
        onClick={(e) => {
          e.preventDefault();
          void openURL(SIGNATURE_URL).catch(() => {});
        }}
        onPointerDown={() => setPressed(true)}
        onPointerUp={() => setPressed(false)}
        onPointerLeave={() => setPressed(false)}
        style={{
          position: 'relative',
          display: 'flex',
          gap: px(4),
          background: '#0b0b0b',
          borderRadius: px(6),
          padding: `${px(6)} ${px(8)}`,
          opacity: pressed ? 0.85 : 0.6,
          cursor: 'pointer',
        }}
      >
        {SIGNATURE_BYTES.map((byte, col) => (
          <span key={col} aria-hidden="true" style={{ display: 'flex', flexDirection: 'column', gap: px(2) }}>
            {signatureDots(byte).map((on, row) => (
              <span
                key={row}
                style={{
                  width: px(4),
                  height: px(4),
                  boxSizing: 'border-box',
                  borderRadius: '50%',
                  border: '1px solid #fff',
                  background: on ? '#fff' : 'transparent',
                }}
              />
            ))}
          </span>
        ))}
        {/* Widens the touch area by 8 units on every side. */}
        <span aria-hidden="true" style={{ position: 'absolute', inset: px(-8) }} />
      </a>
    </div>
  );
}
