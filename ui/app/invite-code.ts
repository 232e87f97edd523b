// Finding an invite code in pasted text or in the address the page was
// started with. The result is not validated: the host's scan does that.

const CODE = /orvanel:1:[A-Za-z0-9_-]+/;

/** The first invite code in the text, or null. */
export function extractInviteCode(text: unknown): string | null {
  const trimmed = typeof text === 'string' ? text.trim() : '';
  const plain = CODE.exec(trimmed);
  if (plain) return plain[0];
  let decoded: string;
  try {
    decoded = decodeURIComponent(trimmed);
  } catch {
    return null;
  }
  const found = CODE.exec(decoded);
  return found ? found[0] : null;
}

/** The code carried by a start address: after its first "#", else the whole address. */
export function inviteCodeOfAddress(address: string): string | null {
  const hash = address.indexOf('#');
  return extractInviteCode(hash >= 0 ? address.slice(hash + 1) : address);
}
