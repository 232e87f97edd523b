import { afterEach, describe, expect, it } from "vitest";
import {
  DESKTOP,
  DEVICE,
  type HostBridge,
  hostBridge,
  makeBridge,
} from "./bridge";

type Call = { name: string; args: Record<string, unknown> | undefined };

// A host that answers each command from a table, the way the real host's
// bridge does: a value, or a rejection with the error text.
function fakeHost(answers: Record<string, (args: Record<string, unknown>) => unknown>) {
  const calls: Call[] = [];
  const host: HostBridge = {
    invoke(name, args) {
      calls.push({ name, args });
      const answer = answers[name];
      if (!answer) return Promise.reject(`unknown command: ${name}`);
      try {
        return Promise.resolve(answer(args ?? {}));
      } catch (e) {
        return Promise.reject(e);
      }
    },
  };
  return { host, calls };
}

const fail = (text: string) => () => {
  throw text;
};

describe("without the host", () => {
  it("answers the stand-ins and refuses what needs the desktop", async () => {
    const b = makeBridge(undefined);
    expect(await b.desktopInfo()).toEqual({ os: "web", captureBlocked: false });
    expect(await b.checkUpdate()).toBeNull();
    await expect(b.openLink("https://example.com")).rejects.toThrow("not in the desktop app");
    await expect(b.installUpdate()).rejects.toThrow("not in the desktop app");
    await expect(b.invoke("desktop_info")).rejects.toThrow("not in the desktop app");
  });
});

describe("inside the host", () => {
  it("offers no file or vault operation: the page reaches no stored file", () => {
    const b = makeBridge(fakeHost({}).host);
    expect(b.inShell()).toBe(true);
    expect(Object.keys(b).sort()).toEqual([
      "checkUpdate",
      "desktopInfo",
      "inShell",
      "installUpdate",
      "invoke",
      "openLink",
    ]);
  });

  it("passes host errors to the caller as errors with the host's text", async () => {
    const b = makeBridge(
      fakeHost({
        open_link: fail("not one of Orvanel's links"),
        update_check: fail("no connection"),
        update_install: fail("this build can't update itself"),
      }).host,
    );
    await expect(b.openLink("https://x")).rejects.toThrow("not one of Orvanel's links");
    await expect(b.checkUpdate()).rejects.toThrow("no connection");
    await expect(b.installUpdate()).rejects.toThrow("this build can't update itself");
    await expect(b.invoke("nothing")).rejects.toThrow("unknown command: nothing");
  });

  it("answers the desktop facts, falling back to linux when the call fails", async () => {
    const ok = makeBridge(fakeHost({ desktop_info: () => ({ os: "linux", captureBlocked: false }) }).host);
    expect(await ok.desktopInfo()).toEqual({ os: "linux", captureBlocked: false });
    const broken = makeBridge(fakeHost({ desktop_info: fail("boom") }).host);
    expect(await broken.desktopInfo()).toEqual({ os: "linux", captureBlocked: false });
  });

  it("hands links and update calls to their commands", async () => {
    const { host, calls } = fakeHost({
      open_link: () => null,
      update_check: () => ({ configured: false, current: "0.1.0" }),
    });
    const b = makeBridge(host);
    await b.openLink("https://tarvenix.com/orvanel/support");
    expect(await b.checkUpdate()).toEqual({ configured: false, current: "0.1.0" });
    expect(calls[0]).toEqual({ name: "open_link", args: { url: "https://tarvenix.com/orvanel/support" } });
    expect(calls[1].name).toBe("update_check");
  });
});

describe("the page's host bridge", () => {
  const g = globalThis as { orvanelHost?: unknown };
  afterEach(() => {
    delete g.orvanelHost;
  });

  it("is the global object with an invoke function, nothing else", () => {
    expect(hostBridge()).toBeUndefined();
    g.orvanelHost = { invoke: 1 };
    expect(hostBridge()).toBeUndefined();
    const host = { invoke: () => Promise.resolve(null) };
    g.orvanelHost = host;
    expect(hostBridge()).toBe(host);
  });
});

describe("platform words", () => {
  it("says computer", () => {
    expect(DESKTOP).toBe(true);
    expect(DEVICE).toBe("computer");
  });
});
