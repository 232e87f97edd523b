// Places a bridge over an in-memory host into the page before the interface's
// modules read it, so that the bridge's own commands (desktop_info,
// update_check, update_install, open_link) reach the test too.

import { FakeHost } from '../../app/testing/fake-host';

export const host = new FakeHost();

export interface ShimControl {
  /** What update_check answers; an Error rejects. */
  update: unknown;
  captureBlocked: boolean;
  links: string[];
  installs: number;
}

export const control: ShimControl = {
  update: { configured: true, current: '0.1.0' },
  captureBlocked: false,
  links: [],
  installs: 0,
};

(window as unknown as { orvanelHost: unknown }).orvanelHost = {
  async invoke(name: string, args: Record<string, unknown> = {}) {
    switch (name) {
      case 'desktop_info':
        return { os: 'linux', captureBlocked: control.captureBlocked };
      case 'update_check':
        if (control.update instanceof Error) throw control.update.message;
        return control.update;
      case 'update_install':
        control.installs++;
        throw 'no newer version';
      case 'open_link':
        control.links.push(String(args.url));
        return null;
      default:
        return host.invoke(name, args);
    }
  },
};
