// An in-memory host for the interface's tests: it answers the application
// commands of docs/bridge.md over a small state of its own, with a clock the
// test moves. Peer activity (a pairing request, a message) is simulated by
// methods the test calls. Never part of the shipped interface.

import product from '../../../product.json';
import { CONTACTS_FULL, INVITE_LIFETIMES_MS, INVITE_LIFETIME_MS, MAX_CONTACTS } from '../constants';
import { unreadCounts } from '../counts';
import type {
  ContactView,
  GroupView,
  InviteView,
  MessageView,
  Notice,
  OutgoingView,
  RequestView,
  View,
} from '../types';

type Args = Record<string, unknown>;
type DistributiveOmit<T, K extends keyof T> = T extends unknown ? Omit<T, K> : never;
type NoticeInput = DistributiveOmit<Notice, 'seq'>;

const WAITS = [30000, 60000, 300000];
const SYMBOLS = ['🦊', '🐳', '🌵', '🍋', '🚲', '🎈', '🔔', '🌙'];

function waitAfter(fails: number): number {
  if (fails < 5) return 0;
  return WAITS[fails - 5] ?? 900000;
}

function hex(n: number, seed: number): string {
  let out = '';
  let x = seed >>> 0 || 1;
  while (out.length < n) {
    x = (Math.imul(x, 1103515245) + 12345) >>> 0;
    out += (x >>> 8).toString(16).padStart(6, '0');
  }
  return out.slice(0, n);
}

function avatarOf(key: string) {
  let h = 0;
  for (const ch of key) h = (Math.imul(h, 31) + ch.charCodeAt(0)) >>> 0;
  const cells = Array.from({ length: 5 }, (_, r) =>
    Array.from({ length: 5 }, (_, c) => ((h >>> ((r * 5 + c) % 31)) & 1) === 1),
  );
  return { hue: h % 360, cells };
}

function safetyOf(a: string, b: string): string[] {
  let h = 7;
  for (const ch of a + b) h = (Math.imul(h, 33) + ch.charCodeAt(0)) >>> 0;
  return [0, 1, 2, 3].map((i) => SYMBOLS[(h >>> (i * 3)) % SYMBOLS.length]);
}

// Works in Node and in a web view alike.
function b64url(s: string): string {
  let binary = '';
  for (const byte of new TextEncoder().encode(s)) binary += String.fromCharCode(byte);
  return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

function fromB64(b64: string): string {
  const binary = atob(b64);
  return new TextDecoder().decode(Uint8Array.from(binary, (c) => c.charCodeAt(0)));
}

interface FakeInvite {
  pub: string;
  secret: string;
  createdAt: number;
  expiresAt: number;
  status: InviteView['status'];
}

interface FakeContact {
  id: string;
  theirPub: string;
  alias: string;
  myAlias: string;
  ttl: number;
  pairedAt: number;
  messages: MessageView[];
}

interface FakeGroup {
  id: string;
  members: { alias: string; me: boolean }[];
  myAlias: string;
  creator: boolean;
  ended: boolean;
  ttl: number;
  createdAt: number;
  messages: MessageView[];
}

export class FakeHost {
  /** The host's clock in ms. */
  time = 1_800_000_000_000;
  /** Every command received, in order. */
  readonly calls: { name: string; args: Args }[] = [];

  // Lock.
  pin: string | null = null;
  fails = 0;
  waitUntil = 0;
  events: { at: number; kind: string }[] = [];
  unlocked = false;
  /** While true an unlocked store does not yet show a view (the state is loading). */
  holdLoad = false;
  failNextSetPin = false;
  failNextCheck = false;
  failReset = false;
  /** Commands that fail the next time they are called. */
  readonly failOnce = new Set<string>();

  // Settings.
  readonly sealed = new Map<string, string>();
  readonly device = new Map<string, string>();
  private unlockWaiters: (() => void)[] = [];

  // Engine state.
  relays = { connected: 0, total: 3 };
  readonly invites = new Map<string, FakeInvite>();
  readonly contacts = new Map<string, FakeContact>();
  readonly groups = new Map<string, FakeGroup>();
  readonly requests = new Map<string, RequestView>();
  readonly outgoing: OutgoingView[] = [];
  private notices: Notice[] = [];
  private noticeSeq = 0;
  private version = 1;
  private viewWaiters: { after: number; resolve: (v: unknown) => void }[] = [];
  private counter = 0;

  /** The bridge's invoke over this host. */
  readonly invoke = (name: string, args: Args = {}): Promise<unknown> => {
    this.calls.push({ name, args });
    if (this.failOnce.delete(name)) return Promise.reject(new Error(`${name} failed`));
    return this.handle(name, args);
  };

  callsOf(name: string): Args[] {
    return this.calls.filter((c) => c.name === name).map((c) => c.args);
  }

  private fresh(n = 64): string {
    return hex(n, ++this.counter * 7919);
  }

  /** A new message, unread and untimed, on top of its conversation unless `more` gives its order. */
  private message(side: MessageView['side'], text: string, ttl: number, more: Partial<MessageView> = {}): MessageView {
    return {
      id: this.fresh(24),
      side,
      text,
      ttl,
      sentAt: this.time,
      order: more.order ?? ++this.counter,
      status: side === 'mine' ? 'sent' : 'received',
      readAt: null,
      eff: null,
      expiresAt: null,
      ...more,
    };
  }

  /** The contact or group a conversation command names. */
  private conversation(name: string, a: Args): { messages: MessageView[]; ttl: number } | undefined {
    return name.startsWith('group_') ? this.groups.get(String(a.groupId)) : this.contacts.get(String(a.contactId));
  }

  private bump(): void {
    this.version++;
    const waiting = this.viewWaiters;
    this.viewWaiters = [];
    for (const w of waiting) w.resolve(this.answer());
  }

  private answer() {
    return { version: this.version, view: this.view() };
  }

  private notify(notice: NoticeInput): void {
    this.notices.push({ ...notice, seq: ++this.noticeSeq } as Notice);
  }

  private get running(): boolean {
    return this.unlocked && !this.holdLoad;
  }

  private unlock(): void {
    this.unlocked = true;
    const waiting = this.unlockWaiters;
    this.unlockWaiters = [];
    for (const w of waiting) w();
    this.bump();
  }

  private requireEngine(): void {
    if (!this.running) throw new Error('locked');
  }

  view(): View | null {
    if (!this.running) return null;
    const contacts: ContactView[] = [...this.contacts.values()].map((c) => ({
      id: c.id,
      alias: c.alias,
      avatar: avatarOf(c.theirPub),
      myAlias: c.myAlias,
      ttl: c.ttl,
      pairedAt: c.pairedAt,
      messages: c.messages.map((m) => ({ ...m })),
    }));
    const groups: GroupView[] = [...this.groups.values()].map((g) => ({
      id: g.id,
      avatar: avatarOf(g.id.padEnd(64, '0').slice(0, 64)),
      members: g.members.map((m) => ({ alias: m.alias, avatar: avatarOf(m.alias), me: m.me })),
      myAlias: g.myAlias,
      creator: g.creator,
      ended: g.ended,
      ttl: g.ttl,
      createdAt: g.createdAt,
      messages: g.messages.map((m) => ({ ...m })),
    }));
    return {
      now: this.time,
      relays: { ...this.relays },
      full: this.contacts.size >= MAX_CONTACTS,
      contacts,
      groups,
      invites: [...this.invites.values()].map((i) =>
        i.status === 'pending'
          ? { pub: i.pub, status: i.status, createdAt: i.createdAt, expiresAt: i.expiresAt, ...this.codeOf(i) }
          : { pub: i.pub, status: i.status, createdAt: i.createdAt, expiresAt: i.expiresAt },
      ),
      requests: [...this.requests.values()],
      outgoing: [...this.outgoing],
      unread: unreadCounts({ contacts, groups }),
      notices: { list: [...this.notices], seq: this.noticeSeq },
    };
  }

  private codeOf(i: FakeInvite) {
    const code =
      'orvanel:1:' + b64url(JSON.stringify({ k: i.pub, s: i.secret, r: product.defaultRelays, e: i.expiresAt }));
    return { code, link: product.inviteLinkBase + code };
  }

  // ---- simulation ----

  /** Moves the clock and runs the expiry sweep (invites and requests). */
  advance(ms: number): void {
    this.time += ms;
    if (this.running) {
      for (const i of this.invites.values()) {
        if (i.status === 'pending' && this.time >= i.expiresAt) {
          i.status = 'expired';
          this.notify({ type: 'invite-expired' });
        }
      }
      for (const [key, r] of this.requests) {
        if (this.time >= r.expiresAt) {
          this.requests.delete(key);
          this.notify({ type: 'pair-expired', safety: r.safety });
        }
      }
      // Read messages whose disappearing time has passed.
      for (const c of this.contacts.values()) {
        c.messages = c.messages.filter((m) => m.expiresAt === null || m.expiresAt > this.time);
      }
      for (const g of this.groups.values()) {
        g.messages = g.messages.filter((m) => m.expiresAt === null || m.expiresAt > this.time);
      }
    }
    this.bump();
  }

  /** A guest's valid request arrives on a pending invite. */
  peerRequest(invitePub: string): RequestView {
    const invite = this.invites.get(invitePub);
    if (!invite || invite.status !== 'pending') throw new Error('no pending invite');
    invite.status = 'used';
    const request = {
      invitePub,
      safety: safetyOf(invitePub, 'guest'),
      at: this.time,
      expiresAt: invite.expiresAt,
    };
    this.requests.set(invitePub, request);
    this.notify({ type: 'pair-request', ...request });
    this.bump();
    return request;
  }

  /** A contact already paired (for screens that list contacts). */
  addContact(alias: string, myAlias = `Me for ${alias}`): string {
    const id = this.fresh();
    this.contacts.set(id, {
      id,
      theirPub: this.fresh(),
      alias,
      myAlias,
      ttl: 300000,
      pairedAt: this.time + this.counter,
      messages: [],
    });
    this.bump();
    return id;
  }

  addGroup(init: Partial<FakeGroup> & { members: { alias: string; me: boolean }[] }): string {
    const id = this.fresh(48);
    this.groups.set(id, {
      id,
      myAlias: 'Me in group',
      creator: false,
      ended: false,
      ttl: 300000,
      createdAt: this.time + this.counter,
      messages: [],
      ...init,
    });
    this.bump();
    return id;
  }

  /** A message from another member of a group, unread. */
  peerGroupMessage(groupId: string, fromAlias: string, text = 'hello', ttl = 300000): string {
    const g = this.groups.get(groupId);
    if (!g) throw new Error('no group');
    const m = this.message('theirs', text, ttl, { fromAlias, fromMe: false });
    g.messages.push(m);
    this.notify({ type: 'group-message', groupId });
    this.bump();
    return m.id;
  }

  /** Messages from the other side, unread. */
  peerMessages(contactId: string, count: number, text = 'hello'): void {
    const c = this.contacts.get(contactId);
    if (!c) throw new Error('no contact');
    for (let i = 0; i < count; i++) {
      c.messages.push(this.message('theirs', text, 300000));
      this.notify({ type: 'message', contactId });
    }
    this.bump();
  }

  /** An alert from the other side, as the engine stores and announces it. */
  peerAlert(
    contactId: string,
    level: 'sos' | 'help',
    loc: { lat: number; lon: number; acc: number | null; at: number } | null,
    shared = true,
  ): string {
    const c = this.contacts.get(contactId);
    if (!c) throw new Error('no contact');
    const text = level === 'sos' ? 'SOS: I need help now.' : "I need some help. It's not an emergency.";
    const m = this.message('theirs', text, 0, { alert: { level, loc, shared } });
    c.messages.push(m);
    this.notify({ type: 'alert', contactId, msgId: m.id, level });
    this.bump();
    return m.id;
  }

  /** A photo from the other side; after the first, photos wait in the queue. */
  peerPhoto(contactId: string, url: string, w: number, h: number): string {
    const c = this.contacts.get(contactId);
    if (!c) throw new Error('no contact');
    const showing = c.messages.some((m) => m.image && !m.queued);
    const m = this.message('theirs', '', c.ttl, { image: { url, w, h }, ...(showing ? { order: 0, queued: true } : {}) });
    c.messages.push(m);
    this.notify({ type: 'message', contactId });
    this.bump();
    return m.id;
  }

  /** Raises a notice as the engine would. */
  raise(notice: NoticeInput): void {
    this.notify(notice);
    this.bump();
  }

  /** The stored state finished loading. */
  finishLoad(): void {
    this.holdLoad = false;
    this.bump();
  }

  // ---- commands ----

  private async handle(name: string, a: Args): Promise<unknown> {
    switch (name) {
      case 'lock_state':
        return {
          pin: this.pin === null ? null : { len: this.pin.length, fails: this.fails, waitUntil: this.waitUntil },
        };
      case 'lock_check_pin': {
        if (this.failNextCheck) {
          this.failNextCheck = false;
          throw new Error('store failed');
        }
        if (this.pin === null) return null;
        if (this.waitUntil > this.time) return { ok: false, waitMs: this.waitUntil - this.time, triesLeft: 0 };
        if (a.pin === this.pin) {
          this.fails = 0;
          this.waitUntil = 0;
          this.unlock();
          return { ok: true };
        }
        this.fails++;
        const wait = waitAfter(this.fails);
        const before = this.waitUntil;
        this.waitUntil = wait > 0 ? this.time + wait : 0;
        if (wait > 0 && this.waitUntil !== before) this.events.unshift({ at: this.time, kind: 'wait-started' });
        return { ok: false, waitMs: wait, triesLeft: Math.max(0, 5 - this.fails) };
      }
      case 'lock_set_pin': {
        const pin = a.pin;
        if (typeof pin !== 'string' || !/^[0-9]{4,8}$/.test(pin)) throw new Error('A PIN is 4 to 8 digits.');
        if (this.pin !== null && !this.unlocked) throw new Error('Unlock Orvanel before changing the PIN.');
        if (this.failNextSetPin) {
          this.failNextSetPin = false;
          throw new Error("The new PIN couldn't be saved safely. Nothing was changed; please try again.");
        }
        const kind = this.pin === null ? 'pin-set' : 'pin-changed';
        this.pin = pin;
        this.fails = 0;
        this.waitUntil = 0;
        this.events.unshift({ at: this.time, kind });
        if (!this.unlocked) this.unlock();
        return true;
      }
      case 'lock_events':
        return this.events.map((e) => ({ ...e }));
      case 'lock_record_event':
        this.events.unshift({ at: this.time, kind: String(a.kind) });
        return true;
      case 'lock_now':
        this.unlocked = false;
        this.bump();
        return true;
      case 'reset_app':
        if (this.failReset) throw new Error('could not delete');
        this.pin = null;
        this.fails = 0;
        this.waitUntil = 0;
        this.unlocked = false;
        this.contacts.clear();
        this.groups.clear();
        this.invites.clear();
        this.requests.clear();
        this.sealed.clear();
        this.events.unshift({ at: this.time, kind: 'app-reset' });
        this.bump();
        return true;
      case 'setting_get': {
        const key = String(a.name);
        if (!this.unlocked) await new Promise<void>((resolve) => this.unlockWaiters.push(resolve));
        return this.sealed.get(key) ?? null;
      }
      case 'setting_set':
        if (!this.unlocked) throw new Error('locked');
        this.sealed.set(String(a.name), String(a.value));
        return true;
      case 'device_setting_get':
        return this.device.get(String(a.name)) ?? null;
      case 'device_setting_set':
        this.device.set(String(a.name), String(a.value));
        return true;
      case 'view_wait': {
        if (typeof a.seen === 'number') {
          const seen = a.seen;
          this.notices = this.notices.filter((n) => n.seq > seen);
        }
        const after = typeof a.after === 'number' ? a.after : 0;
        if (this.version > after) return this.answer();
        return new Promise((resolve) => this.viewWaiters.push({ after, resolve }));
      }
      case 'relay_status':
        return { ...this.relays };
      case 'app_visibility':
        return true;
      default:
        return this.engineCommand(name, a);
    }
  }

  private engineCommand(name: string, a: Args): unknown {
    this.requireEngine();
    switch (name) {
      case 'invite_create': {
        if (this.contacts.size >= MAX_CONTACTS) throw new Error(CONTACTS_FULL);
        const invite: FakeInvite = {
          pub: this.fresh(),
          secret: this.fresh(32),
          createdAt: this.time,
          expiresAt: this.time + INVITE_LIFETIME_MS,
          status: 'pending',
        };
        this.invites.set(invite.pub, invite);
        this.bump();
        return { pub: invite.pub, createdAt: invite.createdAt, expiresAt: invite.expiresAt, ...this.codeOf(invite) };
      }
      case 'invite_set_lifetime': {
        const invite = this.invites.get(String(a.pub));
        const ms = Number(a.lifetimeMs);
        if (!invite || invite.status !== 'pending' || !INVITE_LIFETIMES_MS.includes(ms)) return null;
        invite.expiresAt = invite.createdAt + ms;
        this.bump();
        return { expiresAt: invite.expiresAt, ...this.codeOf(invite) };
      }
      case 'invite_cancel': {
        const invite = this.invites.get(String(a.pub));
        if (invite && invite.status === 'pending') invite.status = 'cancelled';
        this.bump();
        return null;
      }
      case 'scan':
        return this.scan(String(a.code));
      case 'request_accept': {
        const request = this.requests.get(String(a.invitePub));
        if (!request) return null;
        this.requests.delete(request.invitePub);
        if (this.time >= request.expiresAt) {
          this.notify({ type: 'pair-expired', safety: request.safety });
        } else {
          const id = this.fresh();
          this.contacts.set(id, {
            id,
            theirPub: this.fresh(),
            alias: `Guest ${this.counter}`,
            myAlias: `Host ${this.counter}`,
            ttl: 300000,
            pairedAt: this.time,
            messages: [],
          });
          this.notify({ type: 'paired', contactId: id });
        }
        this.bump();
        return null;
      }
      case 'request_reject':
        this.requests.delete(String(a.invitePub));
        this.bump();
        return null;
      case 'remove_contact':
        this.contacts.delete(String(a.contactId));
        this.bump();
        return null;
      case 'group_create': {
        const ids = Array.isArray(a.contactIds) ? a.contactIds.filter((x): x is string => typeof x === 'string') : [];
        const picked = [...new Set(ids)].map((id) => this.contacts.get(id)).filter((c) => c !== undefined);
        if (picked.length === 0 || picked.length > 7 || this.groups.size >= 20) return null;
        // The invited contacts join later; the new group holds only this device.
        return this.addGroup({ members: [{ alias: 'Me in group', me: true }], creator: true });
      }
      case 'group_send': {
        const g = this.groups.get(String(a.groupId));
        const text = typeof a.text === 'string' ? a.text.slice(0, 2000) : '';
        if (!g || g.ended || text === '') return null;
        g.messages.push(this.message('mine', text, g.ttl, { fromAlias: g.myAlias, fromMe: true }));
        this.bump();
        return null;
      }
      case 'group_mark_read': {
        const g = this.groups.get(String(a.groupId));
        const m = g?.messages.find((x) => x.id === a.msgId);
        if (g && m && m.side === 'theirs' && m.readAt === null) {
          const timed = m.ttl > 0;
          Object.assign(m, { readAt: this.time, eff: timed ? m.ttl : null, expiresAt: timed ? this.time + m.ttl : null });
        }
        this.bump();
        return null;
      }
      case 'group_leave':
        this.groups.delete(String(a.groupId));
        this.bump();
        return null;
      case 'mark_read': {
        const c = this.contacts.get(String(a.contactId));
        const m = c?.messages.find((x) => x.id === a.msgId);
        if (c && m && m.side === 'theirs' && m.readAt === null) {
          const eff = m.alert ? 0 : Math.min(...[c.ttl, m.ttl].filter((t) => t > 0), Infinity);
          const timed = Number.isFinite(eff) && eff > 0;
          Object.assign(m, { readAt: this.time, eff: timed ? eff : null, expiresAt: timed ? this.time + eff : null });
        }
        this.bump();
        return null;
      }
      case 'send': {
        const c = this.contacts.get(String(a.contactId));
        const text = typeof a.text === 'string' ? a.text.slice(0, 2000) : '';
        if (!c || text === '') return null;
        if (a.keepCopy === true) c.messages.push(this.message('mine', text, c.ttl));
        this.bump();
        return null;
      }
      case 'send_image': {
        const c = this.contacts.get(String(a.contactId));
        if (!c || typeof a.data !== 'string' || a.data.length > 640000) return null;
        if (a.keepCopy === true) {
          const image = { url: `data:image/jpeg;base64,${a.data}`, w: Number(a.w), h: Number(a.h) };
          c.messages.push(this.message('mine', '', c.ttl, { image }));
        }
        this.bump();
        return null;
      }
      case 'delete_now':
      case 'group_delete_now': {
        const c = this.conversation(name, a);
        if (c) c.messages = c.messages.filter((m) => m.id !== a.msgId);
        this.bump();
        return null;
      }
      case 'set_ttl':
      case 'group_set_ttl': {
        const c = this.conversation(name, a);
        if (c && typeof a.ttl === 'number') c.ttl = a.ttl;
        this.bump();
        return null;
      }
      case 'show_next_image': {
        const c = this.contacts.get(String(a.contactId));
        if (!c) return null;
        c.messages = c.messages.filter((m) => !(m.image && !m.queued));
        const next = c.messages.find((m) => m.queued);
        if (next) {
          delete (next as { queued?: boolean }).queued;
          Object.assign(next, { order: ++this.counter });
        }
        this.bump();
        return null;
      }
      default:
        throw new Error(`unknown command ${name}`);
    }
  }

  private scan(code: string) {
    if (!code.startsWith('orvanel:1:')) return { ok: false, reason: "That isn't an Orvanel code." };
    let payload: { k?: unknown; e?: unknown };
    try {
      const b64 = code.slice(10).replace(/-/g, '+').replace(/_/g, '/');
      payload = JSON.parse(fromB64(b64));
    } catch {
      return { ok: false, reason: 'That code is damaged. Ask for a new one.' };
    }
    if (typeof payload.k !== 'string' || typeof payload.e !== 'number') {
      return { ok: false, reason: 'That code is damaged. Ask for a new one.' };
    }
    if (payload.e <= this.time) return { ok: false, reason: 'That code has expired. Ask for a new one.' };
    if (this.contacts.size >= MAX_CONTACTS) return { ok: false, reason: CONTACTS_FULL };
    if (this.invites.has(payload.k)) {
      return { ok: false, reason: "That's your own code. Scan it from the other phone." };
    }
    const myPub = this.fresh();
    const safety = safetyOf(payload.k, myPub);
    this.outgoing.push({ safety, createdAt: this.time, expiresAt: payload.e });
    this.notify({ type: 'waiting-accept', safety, expiresAt: payload.e });
    this.bump();
    return { ok: true, safety, expiresAt: payload.e };
  }

  /** A code another device would show, valid until `expiresAt`. */
  static foreignCode(expiresAt: number, key = 'f'.repeat(64)): string {
    return 'orvanel:1:' + b64url(JSON.stringify({ k: key, s: '0'.repeat(32), r: [], e: expiresAt }));
  }
}
