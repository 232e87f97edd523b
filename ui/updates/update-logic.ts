// What the updates panel shows for each check result and status, the
// automatic-check device setting, and the check that runs after each unlock.

import product from '../../product.json';

/** The device setting that holds "1" or "0" for the check after unlock. */
export const AUTO_CHECK_SETTING = 'updateCheck';
/** The product's store page. */
export const LATEST_VERSION_URL = product.latestVersionUrl;

export type UpdateStatus = 'idle' | 'checking' | 'installing' | 'error';

export interface CheckResult {
  readonly configured: boolean;
  readonly current: string;
  readonly version?: string;
  readonly notes?: string;
}

/**
 * Reads what `update_check` answered. Anything that is not a check result
 * (a malformed answer) is null, which the panel treats as a failed check.
 */
export function parseCheckResult(value: unknown): CheckResult | null {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return null;
  const v = value as Record<string, unknown>;
  if (typeof v.configured !== 'boolean' || typeof v.current !== 'string') return null;
  const result: { configured: boolean; current: string; version?: string; notes?: string } = {
    configured: v.configured,
    current: v.current,
  };
  if (v.configured && typeof v.version === 'string' && v.version !== '') {
    result.version = v.version;
    if (typeof v.notes === 'string' && v.notes !== '') result.notes = v.notes;
  }
  return result;
}

export const UPDATES_HINT =
  `Orvanel asks one fixed address on ${product.appSite} whether there's a newer version. ` +
  "It sends nothing about you or this computer: the store only sees that a computer asked, like any web page would. " +
  `A new version installs only if its signature proves it came from ${product.maker}, and only when you press Install. ` +
  'Your contacts and messages stay.';

export const CHECKING_LINE = 'Checking…';
export const INSTALLING_LINE = "Downloading and installing. Orvanel restarts when it's done.";
export const ERROR_LINE =
  "Couldn't reach the update address. Check your connection, or download the new version yourself.";

/** The status line under the hint; empty when nothing is to be said. */
export function statusLine(status: UpdateStatus, result: CheckResult | null): string {
  if (status === 'checking') return CHECKING_LINE;
  if (status === 'installing') return INSTALLING_LINE;
  if (status === 'error') return ERROR_LINE;
  if (!result) return '';
  if (!result.configured) {
    return `Version ${result.current}. This build can't update itself: download new versions from the store.`;
  }
  if (result.version !== undefined) return `Version ${result.version} is ready (you have ${result.current}).`;
  return `Version ${result.current}. You have the latest version.`;
}

/** The install button's label, or null when the panel shows no install button. */
export function installLabel(status: UpdateStatus, result: CheckResult | null): string | null {
  if (status === 'installing' || !result || result.version === undefined) return null;
  return `Install version ${result.version}`;
}

/** The release notes to show, or null. */
export function shownNotes(status: UpdateStatus, result: CheckResult | null): string | null {
  if (status === 'installing' || !result || result.notes === undefined) return null;
  return result.notes;
}

/** Reads and writes the device settings. */
export interface DeviceSettings {
  deviceSettingGet(name: string): Promise<string | null>;
  deviceSettingSet(name: string, value: string): Promise<void>;
}

/** Automatic checks are on unless the device setting says "0"; an unreadable setting counts as on. */
export async function autoCheckOn(settings: Pick<DeviceSettings, 'deviceSettingGet'>): Promise<boolean> {
  try {
    return (await settings.deviceSettingGet(AUTO_CHECK_SETTING)) !== '0';
  } catch {
    return true;
  }
}

export function setAutoCheck(settings: Pick<DeviceSettings, 'deviceSettingSet'>, on: boolean): Promise<void> {
  return settings.deviceSettingSet(AUTO_CHECK_SETTING, on ? '1' : '0');
}

export function readyToast(version: string): string {
  return `Orvanel ${version} is ready. Install it from Settings › Updates.`;
}

/**
 * The check after an unlock: when automatic checks are on, asks the host and
 * shows a toast when a newer version is offered. Failures stay silent.
 */
export async function checkAfterUnlock(
  settings: Pick<DeviceSettings, 'deviceSettingGet'>,
  check: () => Promise<unknown>,
  toast: (text: string) => void,
): Promise<void> {
  try {
    if (!(await autoCheckOn(settings))) return;
    const result = parseCheckResult(await check());
    if (result?.version !== undefined) toast(readyToast(result.version));
  } catch {
    // A failed check after unlock is not shown.
  }
}
