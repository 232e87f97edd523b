// The interface's only way to the computer: the host bridge that the desktop
// host places into the page (window.orvanelHost) and the operations built on
// its commands. Without the host (a plain browser, tests) every operation has
// a harmless stand-in and nothing leaves the page. The page reaches no file:
// the host keeps the core's files to itself.

/** The object the host places into the page before any script of ours runs. */
export interface HostBridge {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
}

export interface DesktopInfo {
  os: string;
  captureBlocked: boolean;
}

export interface Bridge {
  inShell(): boolean;
  /** Any host command by name; application commands go through here too. */
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  desktopInfo(): Promise<DesktopInfo>;
  openLink(url: string): Promise<void>;
  checkUpdate(): Promise<unknown>;
  installUpdate(): Promise<unknown>;
}

/** This interface is built for the desktop. */
export const DESKTOP = true;
/** The word the interface's texts use for the machine. */
export const DEVICE = "computer";

export const NOT_IN_DESKTOP_APP = "not in the desktop app";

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

/**
 * The operations over a given host bridge, or over the in-memory stand-ins
 * when host is undefined. The result of hostBridge() is what the page uses.
 */
export function makeBridge(host: HostBridge | undefined): Bridge {
  const call = async (name: string, args: Record<string, unknown> = {}): Promise<unknown> => {
    if (!host) throw new Error(NOT_IN_DESKTOP_APP);
    try {
      return await host.invoke(name, args);
    } catch (reason) {
      throw asError(reason);
    }
  };

  return {
    inShell: () => host !== undefined,
    invoke: call,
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
  };
}

const bridge = makeBridge(hostBridge());

export const inShell = bridge.inShell;
export const invoke = bridge.invoke;
export const desktopInfo = bridge.desktopInfo;
export const openLink = bridge.openLink;
export const checkUpdate = bridge.checkUpdate;
export const installUpdate = bridge.installUpdate;
