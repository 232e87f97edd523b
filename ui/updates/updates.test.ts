import { describe, expect, it } from 'vitest';
import {
  AUTO_CHECK_SETTING,
  CHECKING_LINE,
  ERROR_LINE,
  INSTALLING_LINE,
  autoCheckOn,
  checkAfterUnlock,
  installLabel,
  parseCheckResult,
  shownNotes,
  statusLine,
  type CheckResult,
  type UpdateStatus,
} from './update-logic';
import { UpdatePanel, type UpdateOps } from './update-panel';

const NO_KEY: CheckResult = { configured: false, current: '0.1.0' };
const LATEST: CheckResult = { configured: true, current: '0.1.0' };
const OFFER: CheckResult = { configured: true, current: '0.1.0', version: '0.2.0', notes: 'Faster start.' };

describe('the status line, install button and notes', () => {
  const cases: [UpdateStatus, CheckResult | null, string, string | null, string | null][] = [
    ['idle', null, '', null, null],
    ['checking', OFFER, CHECKING_LINE, 'Install version 0.2.0', 'Faster start.'],
    ['installing', OFFER, INSTALLING_LINE, null, null],
    ['error', null, ERROR_LINE, null, null],
    ['idle', NO_KEY, "Version 0.1.0. This build can't update itself: download new versions from the store.", null, null],
    ['idle', LATEST, 'Version 0.1.0. You have the latest version.', null, null],
    ['idle', OFFER, 'Version 0.2.0 is ready (you have 0.1.0).', 'Install version 0.2.0', 'Faster start.'],
  ];
  it.each(cases)('%s with %j', (status, result, line, install, notes) => {
    expect(statusLine(status, result)).toBe(line);
    expect(installLabel(status, result)).toBe(install);
    expect(shownNotes(status, result)).toBe(notes);
  });
});

describe('reading a check result', () => {
  it.each([
    [{ configured: false, current: '0.1.0' }, NO_KEY],
    [{ configured: true, current: '0.1.0' }, LATEST],
    [{ configured: true, current: '0.1.0', version: '0.2.0', notes: 'Faster start.' }, OFFER],
    [{ configured: true, current: '0.1.0', version: '0.2.0' }, { configured: true, current: '0.1.0', version: '0.2.0' }],
    // A build without a key offers nothing, whatever else the answer holds.
    [{ configured: false, current: '0.1.0', version: '0.2.0' }, NO_KEY],
    [null, null],
    ['0.2.0', null],
    [[], null],
    [{ configured: 'yes', current: '0.1.0' }, null],
    [{ configured: true }, null],
  ])('%j', (answer, expected) => {
    expect(parseCheckResult(answer)).toEqual(expected);
  });
});

function fakeOps(over: Partial<UpdateOps> = {}) {
  const device = new Map<string, string>();
  const ops: UpdateOps & { device: Map<string, string>; checks: number } = {
    device,
    checks: 0,
    async checkUpdate() {
      ops.checks++;
      return LATEST;
    },
    installUpdate: () => new Promise(() => {}),
    async deviceSettingGet(name) {
      return device.get(name) ?? null;
    },
    async deviceSettingSet(name, value) {
      device.set(name, value);
    },
    ...over,
  };
  return ops;
}

describe('automatic checks', () => {
  it('are on unless the device setting is "0"', async () => {
    const ops = fakeOps();
    expect(await autoCheckOn(ops)).toBe(true);
    for (const [value, on] of [['0', false], ['1', true], ['junk', true]] as const) {
      ops.device.set(AUTO_CHECK_SETTING, value);
      expect(await autoCheckOn(ops)).toBe(on);
    }
    expect(await autoCheckOn({ deviceSettingGet: () => Promise.reject(new Error('x')) })).toBe(true);
  });

  it('after unlock toast only an offered version, and ask nothing when switched off', async () => {
    const toasts: string[] = [];
    let asked = 0;
    const run = (answer: () => Promise<unknown>, device: Map<string, string>) =>
      checkAfterUnlock(
        { deviceSettingGet: async (n) => device.get(n) ?? null },
        () => {
          asked++;
          return answer();
        },
        (t) => toasts.push(t),
      );
    await run(async () => OFFER, new Map());
    await run(async () => LATEST, new Map());
    await run(() => Promise.reject(new Error('offline')), new Map());
    await run(async () => 'garbage', new Map());
    expect(asked).toBe(4);
    expect(toasts).toEqual(['Orvanel 0.2.0 is ready. Install it from Settings › Updates.']);
    await run(async () => OFFER, new Map([[AUTO_CHECK_SETTING, '0']]));
    expect(asked).toBe(4);
    expect(toasts).toHaveLength(1);
  });
});

describe('the updates panel', () => {
  it('opens with the stored switch and a check, and saves the switch as "1" or "0"', async () => {
    const ops = fakeOps();
    ops.device.set(AUTO_CHECK_SETTING, '0');
    const panel = new UpdatePanel(ops);
    await panel.open();
    expect(panel.state).toEqual({ auto: false, status: 'idle', result: LATEST });
    expect(ops.checks).toBe(1);
    await panel.setAuto(true);
    expect(ops.device.get(AUTO_CHECK_SETTING)).toBe('1');
    await panel.setAuto(false);
    expect(ops.device.get(AUTO_CHECK_SETTING)).toBe('0');
    expect(panel.state.auto).toBe(false);
  });

  it('shows the error line offline and the result once a later check succeeds', async () => {
    let online = false;
    const panel = new UpdatePanel(
      fakeOps({ checkUpdate: async () => (online ? OFFER : Promise.reject(new Error('no route'))) }),
    );
    await panel.open();
    expect(statusLine(panel.state.status, panel.state.result)).toBe(ERROR_LINE);
    online = true;
    await panel.check();
    expect(statusLine(panel.state.status, panel.state.result)).toBe('Version 0.2.0 is ready (you have 0.1.0).');
  });

  it('installs once, hides the button meanwhile, and shows the error line when the install fails', async () => {
    let installs = 0;
    let fail: (e: Error) => void = () => {};
    const panel = new UpdatePanel(
      fakeOps({
        checkUpdate: async () => OFFER,
        installUpdate: () => {
          installs++;
          return new Promise((_, reject) => (fail = reject));
        },
      }),
    );
    await panel.open();
    const pending = panel.install();
    void panel.install();
    await panel.check();
    expect(installs).toBe(1);
    expect(panel.state.status).toBe('installing');
    expect(installLabel(panel.state.status, panel.state.result)).toBeNull();
    fail(new Error('signature made for another version'));
    await pending;
    expect(panel.state.status).toBe('error');
  });

  it('does not install without an offered version', async () => {
    let installs = 0;
    const panel = new UpdatePanel(fakeOps({ checkUpdate: async () => NO_KEY, installUpdate: async () => installs++ }));
    await panel.open();
    await panel.install();
    expect(installs).toBe(0);
    expect(statusLine(panel.state.status, panel.state.result)).toContain("can't update itself");
  });

  it('keeps only the newest check', async () => {
    const answers: ((v: unknown) => void)[] = [];
    const panel = new UpdatePanel(fakeOps({ checkUpdate: () => new Promise((r) => answers.push(r)) }));
    const first = panel.check();
    const second = panel.check();
    answers[1](OFFER);
    await second;
    answers[0](LATEST);
    await first;
    expect(panel.state.result).toEqual(OFFER);
  });
});
