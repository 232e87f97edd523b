// The colour mode at start: the device setting, or an older sealed setting
// that is then moved to the device settings. Read failures leave "system".

import type { AppClient } from '../app/client';
import { isColorMode, type ColorMode } from '../kit';

export const COLOR_MODE_SETTING = 'colorMode';

/**
 * Reads the stored mode and hands it to `apply`, unless `userChose()` says the
 * user has picked a mode meanwhile (the sealed read completes only after unlock).
 */
export async function loadColorMode(
  client: Pick<AppClient, 'deviceSettingGet' | 'deviceSettingSet' | 'settingGet'>,
  apply: (mode: ColorMode) => void,
  userChose: () => boolean,
): Promise<void> {
  try {
    const stored = await client.deviceSettingGet(COLOR_MODE_SETTING);
    if (isColorMode(stored)) {
      if (!userChose()) apply(stored);
      return;
    }
    const sealed = await client.settingGet(COLOR_MODE_SETTING);
    if (!isColorMode(sealed) || userChose()) return;
    apply(sealed);
    await client.deviceSettingSet(COLOR_MODE_SETTING, sealed);
  } catch {
    // Ignored: the mode stays as it is.
  }
}
