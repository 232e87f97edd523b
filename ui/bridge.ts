// The interface's only way to the computer: the host bridge that the desktop
// host places into the page (window.orvanelHost) and the operations built on
// its commands. Without the host (a plain browser, tests) every operation has
// a harmless stand-in: files live in memory and nothing leaves the page.

/** The object the host places into the page before any script of ours runs. */
export interface HostBridge {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
}

export interface DesktopInfo {
  os: string;
  captureBlocked: boolean;
}

export type VaultError = "missing" | "cancelled" | "not-authenticated" | "failed";
export type VaultResult = { ok: true; secret: string } | { ok: false; error: VaultError };

export interface DesktopVault {
  isAvailable(): Promise<boolean>;
  hasSecret(): Promise<boolean>;
  seal(secret: string): Promise<void>;
  open(reason: string): Promise<VaultResult>;
  clear(): Promise<void>;
}

export interface Bridge {
  inShell(): boolean;
  /** Any host command by name; application commands go through here too. */
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  readFile(name: string): Promise<string | null>;
  writeFile(name: string, data: string): Promise<void>;
  removeFile(name: string): Promise<void>;
  desktopInfo(): Promise<DesktopInfo>;
  openLink(url: string): Promise<void>;
  checkUpdate(): Promise<unknown>;
  installUpdate(): Promise<unknown>;
  desktopVault: DesktopVault;
}

/** This interface is built for the desktop. */
export const DESKTOP = true;
/** The word the interface's texts use for the machine. */
export const DEVICE = "computer";

export const NOT_IN_DESKTOP_APP = "not in the desktop app";

/** The name of the system's owner check, for texts that mention it. */
export function ownerCheckName(os: string): string {
  if (os === "windows") return "Windows Hello";
  if (os === "macos") return "Touch ID or your Mac's password";
  return "your computer's owner check";
}

/** The bridge the host placed into this page, if any. */
export function hostBridge(): HostBridge | undefined {
  const candidate = (globalThis as { orvanelHost?: unknown }).orvanelHost;
  if (candidate && typeof (candidate as HostBridge).invoke === "function") {
    return candidate as HostBridge;
  }
  return undefined;
}

// The host rejects with its error text; callers get an Error carrying it.
function asError(reason: unknown): Error {
  if (reason instanceof Error) return reason;
  return new Error(typeof reason === "string" ? reason : String(reason));
}

const VAULT_ERRORS: readonly string[] = ["missing", "cancelled", "not-authenticated"];

/**
 * The operations over a given host bridge, or over the in-memory stand-ins
 * when host is undefined. The result of hostBridge() is what the page uses.
 */
export function makeBridge(host: HostBridge | undefined): Bridge {
  const files = new Map<string, string>();

  const call = async (name: string, args: Record<string, unknown> = {}): Promise<unknown> => {
    if (!host) throw new Error(NOT_IN_DESKTOP_APP);
    try {
      return await host.invoke(name, args);
    } catch (reason) {
      throw asError(reason);
    }
  };

  const desktopVault: DesktopVault = {
    async isAvailable() {
      if (!host) return false;
      try {
        return (await call("vault_available")) === true;
      } catch {
        return false;
      }
    },
    async hasSecret() {
      if (!host) return false;
      try {
        return (await call("vault_has")) === true;
      } catch {
        return false;
      }
    },
    async seal(secret) {
      await call("vault_seal", { secret });
    },
    async open(reason) {
      if (!host) return { ok: false, error: "missing" };
      let answer: unknown;
      try {
        answer = await call("vault_open", { reason });
      } catch {
        return { ok: false, error: "failed" };
      }
      const a = (answer ?? {}) as { ok?: unknown; secret?: unknown; error?: unknown };
      if (a.ok === true && typeof a.secret === "string") return { ok: true, secret: a.secret };
      const error = typeof a.error === "string" && VAULT_ERRORS.includes(a.error) ? a.error : "failed";
      return { ok: false, error: error as VaultError };
    },
    async clear() {
      if (!host) return;
      try {
        await call("vault_clear");
      } catch {
        // Clearing is best effort.
      }
    },
  };

  return {
    inShell: () => host !== undefined,
    invoke: call,
    async readFile(name) {
      if (!host) return files.get(name) ?? null;
      const text = await call("store_read", { name });
      return typeof text === "string" ? text : null;
    },
    async writeFile(name, data) {
      if (!host) {
        files.set(name, data);
        return;
      }
      await call("store_write", { name, data });
    },
    async removeFile(name) {
      if (!host) {
        files.delete(name);
        return;
      }
      await call("store_remove", { name });
    },
    async desktopInfo() {
      if (!host) return { os: "web", captureBlocked: false };
      try {
        const info = (await call("desktop_info")) as Partial<DesktopInfo> | null;
        return {
          os: typeof info?.os === "string" ? info.os : "linux",
          captureBlocked: info?.captureBlocked === true,
        };
      } catch {
        return { os: "linux", captureBlocked: false };
      }
    },
    async openLink(url) {
      await call("open_link", { url });
    },
    async checkUpdate() {
      if (!host) return null;
      return call("update_check");
    },
    async installUpdate() {
      return call("update_install");
    },
    desktopVault,
  };
}

const bridge = makeBridge(hostBridge());

export const inShell = bridge.inShell;
export const invoke = bridge.invoke;
export const readFile = bridge.readFile;
export const writeFile = bridge.writeFile;
export const removeFile = bridge.removeFile;
export const desktopInfo = bridge.desktopInfo;
export const openLink = bridge.openLink;
export const checkUpdate = bridge.checkUpdate;
export const installUpdate = bridge.installUpdate;
export const desktopVault = bridge.desktopVault;
