// The paste form's attempts: one at a time, and none within 1500 ms after a
// failed one.

import type { ScanResult } from '../app/client';
import type { Safety } from '../app/types';
import { extractInviteCode } from '../app/invite-code';

export const RETRY_PAUSE_MS = 1500;
/** Shown when the host could not be asked at all. */
export const SCAN_FAILED = "Couldn't use that code. Please try again.";

export class CodeEntry {
  private busy = false;
  private blockedUntil = 0;
  reason = '';

  constructor(
    private readonly scan: (code: string) => Promise<ScanResult>,
    private readonly onScanned: (safety: Safety, expiresAt: number, remote: boolean) => void,
    private readonly now: () => number = () => Date.now(),
    private readonly changed: () => void = () => {},
  ) {}

  /** Whether a press now would start an attempt. */
  get ready(): boolean {
    return !this.busy && this.now() >= this.blockedUntil;
  }

  /** One press of "Use code" with the field's text. */
  async use(text: string): Promise<void> {
    if (!this.ready) return;
    this.busy = true;
    const code = extractInviteCode(text) ?? text.trim();
    let result: ScanResult;
    try {
      result = await this.scan(code);
    } catch {
      result = { ok: false, reason: SCAN_FAILED };
    }
    this.busy = false;
    if (result.ok) {
      this.onScanned(result.safety, result.expiresAt, true);
      return;
    }
    this.reason = result.reason;
    this.blockedUntil = this.now() + RETRY_PAUSE_MS;
    this.changed();
  }
}
