// The colour mode at start: the device setting, or an older sealed setting
// that is then moved to the device settings. Read failures leave "system".

import type { AppClient } from '../app/client';
import { isColorMode, type ColorMode } from '../kit';

export const COLOR_MODE_SETTING = 'colorMode';

/**
 * Reads the stored mode and hands it to `apply`, unless `userChose()` says the
 * user has picked a mode meanwhile (the sealed read completes only after unlock).
 * `deviceRead` is called once the device setting has been read (or failed).
 */
export async function loadColorMode(
  client: Pick<AppClient, 'deviceSettingGet' | 'deviceSettingSet' | 'settingGet'>,
  apply: (mode: ColorMode) => void,
  userChose: () => boolean,
  deviceRead: () => void = () => {},
): Promise<void> {
  try {
    let stored: string | null = null;
    try {
      stored = await client.deviceSettingGet(COLOR_MODE_SETTING);
    } finally {
      // The device setting decides the first palette; the sealed one may wait for unlock.
      if (isColorMode(stored) && !userChose()) apply(stored);
      deviceRead();
    }
    if (isColorMode(stored)) return;
    const sealed = await client.settingGet(COLOR_MODE_SETTING);
    if (!isColorMode(sealed) || userChose()) return;
    apply(sealed);
    await client.deviceSettingSet(COLOR_MODE_SETTING, sealed);
  } catch {
    // Ignored: the mode stays as it is.
  }
}
