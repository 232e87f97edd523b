// The page's typed calls of the application commands (docs/bridge.md). Every
// answer from the host is checked before use: a malformed answer is a failed
// call, never a crash further down.

import type { Safety, View, ViewAnswer } from './types';

export type Invoke = (name: string, args?: Record<string, unknown>) => Promise<unknown>;

export interface PinInfo {
  readonly len: number | null;
  readonly fails: number;
  readonly waitUntil: number;
}

export interface LockState {
  readonly pin: PinInfo | null;
}

export type CheckResult =
  | { readonly ok: true }
  | { readonly ok: false; readonly waitMs: number; readonly triesLeft: number };

export interface LockEvent {
  readonly at: number;
  readonly kind: string;
}

export interface NewInvite {
  readonly pub: string;
  readonly code: string;
  readonly link: string;
  readonly createdAt: number;
  readonly expiresAt: number;
}

export interface InviteCode {
  readonly code: string;
  readonly link: string;
  readonly expiresAt: number;
}

export type ScanResult =
  | { readonly ok: true; readonly safety: Safety; readonly expiresAt: number }
  | { readonly ok: false; readonly reason: string };

/** How relay connections and update requests leave this computer. */
export interface NetworkRoute {
  readonly tor: boolean;
  readonly proxy: string;
}

/** Why the host refused a relay address or a proxy address. */
export type NetworkRefusal = 'malformed' | 'not-local' | 'needs-tor' | 'duplicate' | 'proxy-address';

export type NetworkAnswer<T> = ({ readonly ok: true } & T) | { readonly ok: false; readonly reason: NetworkRefusal };

const REFUSALS: readonly string[] = ['malformed', 'not-local', 'needs-tor', 'duplicate', 'proxy-address'];

export const BAD_ANSWER = 'bad answer';

const isObject = (v: unknown): v is Record<string, unknown> =>
  typeof v === 'object' && v !== null && !Array.isArray(v);
const num = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const str = (v: unknown): v is string => typeof v === 'string';
const isSafety = (v: unknown): v is string[] => Array.isArray(v) && v.length === 4 && v.every(str);

function bad(): never {
  throw new Error(BAD_ANSWER);
}

function parsePin(v: unknown): PinInfo | null {
  if (v === null || v === undefined) return null;
  if (!isObject(v)) return bad();
  return {
    len: num(v.len) ? v.len : null,
    fails: num(v.fails) ? v.fails : 0,
    waitUntil: num(v.waitUntil) ? v.waitUntil : 0,
  };
}

function parseRoute(v: unknown): NetworkRoute {
  if (!isObject(v) || typeof v.tor !== 'boolean' || !str(v.proxy)) return bad();
  return { tor: v.tor, proxy: v.proxy };
}

function parseRefusal(v: Record<string, unknown>): { ok: false; reason: NetworkRefusal } {
  if (v.ok !== false || !str(v.reason) || !REFUSALS.includes(v.reason)) return bad();
  return { ok: false, reason: v.reason as NetworkRefusal };
}

function parseInviteCode(v: unknown): InviteCode {
  if (!isObject(v) || !str(v.code) || !str(v.link) || !num(v.expiresAt)) return bad();
  return { code: v.code, link: v.link, expiresAt: v.expiresAt };
}

/** The minimal shape check of a view; the host is trusted to fill the rest as documented. */
export function isView(v: unknown): v is View {
  return (
    isObject(v) &&
    num(v.now) &&
    isObject(v.relays) &&
    Array.isArray(v.contacts) &&
    Array.isArray(v.groups) &&
    Array.isArray(v.invites) &&
    Array.isArray(v.requests) &&
    Array.isArray(v.outgoing) &&
    isObject(v.unread) &&
    isObject(v.notices) &&
    Array.isArray(v.notices.list)
  );
}

export function makeClient(invoke: Invoke) {
  const call = (name: string, args: Record<string, unknown> = {}) => invoke(name, args);
  const done = async (name: string, args: Record<string, unknown> = {}) => {
    await call(name, args);
  };
  const text = async (name: string, args: Record<string, unknown>): Promise<string | null> => {
    const v = await call(name, args);
    return str(v) ? v : null;
  };

  return {
    // Lock.
    async lockState(): Promise<LockState> {
      const v = await call('lock_state');
      if (!isObject(v)) return bad();
      return { pin: parsePin(v.pin) };
    },
    async checkPin(pin: string): Promise<CheckResult | null> {
      const v = await call('lock_check_pin', { pin });
      if (v === null) return null;
      if (!isObject(v)) return bad();
      if (v.ok === true) return { ok: true };
      return {
        ok: false,
        waitMs: num(v.waitMs) ? v.waitMs : 0,
        triesLeft: num(v.triesLeft) ? v.triesLeft : 0,
      };
    },
    setPin: (pin: string) => done('lock_set_pin', { pin }),
    async lockEvents(): Promise<LockEvent[]> {
      const v = await call('lock_events');
      if (!Array.isArray(v)) return [];
      return v.filter((e): e is LockEvent => isObject(e) && num(e.at) && str(e.kind));
    },
    async recordLockEvent(kind: string): Promise<void> {
      try {
        await call('lock_record_event', { kind });
      } catch {
        // Logging never fails its caller.
      }
    },
    lockNow: () => done('lock_now'),
    resetApp: () => done('reset_app'),

    // Settings.
    settingGet: (name: string) => text('setting_get', { name }),
    settingSet: (name: string, value: string) => done('setting_set', { name, value }),
    deviceSettingGet: (name: string) => text('device_setting_get', { name }),
    deviceSettingSet: (name: string, value: string) => done('device_setting_set', { name, value }),

    // Pairing.
    async inviteCreate(): Promise<NewInvite> {
      const v = await call('invite_create');
      if (!isObject(v) || !str(v.pub) || !num(v.createdAt)) return bad();
      return { pub: v.pub, createdAt: v.createdAt, ...parseInviteCode(v) };
    },
    async inviteSetLifetime(pub: string, lifetimeMs: number): Promise<InviteCode | null> {
      const v = await call('invite_set_lifetime', { pub, lifetimeMs });
      return v === null || v === undefined ? null : parseInviteCode(v);
    },
    inviteCancel: (pub: string) => done('invite_cancel', { pub }),
    async scan(code: string): Promise<ScanResult> {
      const v = await call('scan', { code });
      if (!isObject(v)) return bad();
      if (v.ok === true && isSafety(v.safety) && num(v.expiresAt)) {
        return { ok: true, safety: v.safety, expiresAt: v.expiresAt };
      }
      if (v.ok === false && str(v.reason)) return { ok: false, reason: v.reason };
      return bad();
    },
    requestAccept: (invitePub: string) => done('request_accept', { invitePub }),
    requestReject: (invitePub: string) => done('request_reject', { invitePub }),

    // Conversations.
    send: (contactId: string, text: string, keepCopy: boolean) =>
      done('send', { contactId, text, keepCopy }),
    markRead: (contactId: string, msgId: string) => done('mark_read', { contactId, msgId }),
    deleteNow: (contactId: string, msgId: string) => done('delete_now', { contactId, msgId }),
    setTtl: (contactId: string, ttl: number) => done('set_ttl', { contactId, ttl }),
    reportScreenshot: (contactId: string) => done('report_screenshot', { contactId }),
    removeContact: (contactId: string) => done('remove_contact', { contactId }),
    sendImage: (contactId: string, data: string, w: number, h: number, keepCopy: boolean) =>
      done('send_image', { contactId, data, w, h, keepCopy }),
    showNextImage: (contactId: string) => done('show_next_image', { contactId }),

    // Groups.
    async groupCreate(contactIds: readonly string[]): Promise<string | null> {
      const v = await call('group_create', { contactIds: [...contactIds] });
      return str(v) ? v : null;
    },
    groupSend: (groupId: string, text: string) => done('group_send', { groupId, text }),
    groupMarkRead: (groupId: string, msgId: string) => done('group_mark_read', { groupId, msgId }),
    groupDeleteNow: (groupId: string, msgId: string) => done('group_delete_now', { groupId, msgId }),
    groupSetTtl: (groupId: string, ttl: number) => done('group_set_ttl', { groupId, ttl }),
    groupLeave: (groupId: string) => done('group_leave', { groupId }),

    // Relays, visibility and the view.
    async relayStatus(): Promise<{ connected: number; total: number }> {
      const v = await call('relay_status');
      if (!isObject(v) || !num(v.connected) || !num(v.total)) return bad();
      return { connected: v.connected, total: v.total };
    },
    appVisibility: (visible: boolean) => done('app_visibility', { visible }),

    // Network: the relay list and the way connections go.
    networkGet: async (): Promise<NetworkRoute> => parseRoute(await call('network_get')),
    async networkSetTor(on: boolean, proxy: string): Promise<NetworkAnswer<NetworkRoute>> {
      const v = await call('network_set_tor', { on, proxy });
      if (!isObject(v)) return bad();
      return v.ok === true ? { ok: true, ...parseRoute(v) } : parseRefusal(v);
    },
    async relayAdd(url: string): Promise<NetworkAnswer<{ readonly url: string }>> {
      const v = await call('relay_add', { url });
      if (!isObject(v)) return bad();
      if (v.ok === true && str(v.url)) return { ok: true, url: v.url };
      return parseRefusal(v);
    },
    relayRemove: async (url: string): Promise<boolean> => (await call('relay_remove', { url })) === true,
    relaysReset: () => done('relays_reset'),
    /** `seen` is the newest notice seq the page has taken in; the host drops it and those before. */
    async viewWait(after: number, seen: number): Promise<ViewAnswer> {
      const v = await call('view_wait', { after, seen });
      if (!isObject(v) || !num(v.version)) return bad();
      if (v.view === null || v.view === undefined) return { version: v.version, view: null };
      if (!isView(v.view)) return bad();
      return { version: v.version, view: v.view };
    },
  };
}

export type AppClient = ReturnType<typeof makeClient>;
