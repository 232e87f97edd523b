// The update check that runs once after every unlock, as the navigator starts.

import { makeClient } from '../app/client';
import { checkUpdate, invoke } from '../bridge';
import { checkAfterUnlock } from './update-logic';

export function startupUpdateCheck(toast: (text: string) => void): void {
  void checkAfterUnlock(makeClient(invoke), checkUpdate, toast);
}
