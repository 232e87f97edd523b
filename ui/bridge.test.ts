import { afterEach, describe, expect, it } from "vitest";
import {
  DESKTOP,
  DEVICE,
  type HostBridge,
  hostBridge,
  makeBridge,
  ownerCheckName,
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
  it("keeps files in memory for this page only", async () => {
    const b = makeBridge(undefined);
    expect(b.inShell()).toBe(false);
    expect(await b.readFile("lock.json")).toBeNull();
    await b.writeFile("lock.json", "one");
    await b.writeFile("device.json", "");
    expect(await b.readFile("lock.json")).toBe("one");
    expect(await b.readFile("device.json")).toBe("");
    await b.removeFile("lock.json");
    await b.removeFile("state.enc");
    expect(await b.readFile("lock.json")).toBeNull();
    expect(await makeBridge(undefined).readFile("device.json")).toBeNull();
  });

  it("answers the stand-ins and refuses what needs the desktop", async () => {
    const b = makeBridge(undefined);
    expect(await b.desktopInfo()).toEqual({ os: "web", captureBlocked: false });
    expect(await b.checkUpdate()).toBeNull();
    await expect(b.openLink("https://example.com")).rejects.toThrow("not in the desktop app");
    await expect(b.installUpdate()).rejects.toThrow("not in the desktop app");
    await expect(b.invoke("desktop_info")).rejects.toThrow("not in the desktop app");
    expect(await b.desktopVault.isAvailable()).toBe(false);
    expect(await b.desktopVault.hasSecret()).toBe(false);
    await expect(b.desktopVault.seal("s")).rejects.toThrow("not in the desktop app");
    expect(await b.desktopVault.open("why")).toEqual({ ok: false, error: "missing" });
    await expect(b.desktopVault.clear()).resolves.toBeUndefined();
  });
});

describe("inside the host", () => {
  it("maps the file operations to the storage commands", async () => {
    const stored = new Map<string, string>();
    const { host, calls } = fakeHost({
      store_read: (a) => stored.get(a.name as string) ?? null,
      store_write: (a) => {
        stored.set(a.name as string, a.data as string);
        return null;
      },
      store_remove: (a) => {
        stored.delete(a.name as string);
        return null;
      },
    });
    const b = makeBridge(host);
    expect(b.inShell()).toBe(true);
    expect(await b.readFile("state.enc")).toBeNull();
    await b.writeFile("state.enc", "sealed");
    expect(await b.readFile("state.enc")).toBe("sealed");
    await b.removeFile("state.enc");
    expect(calls).toEqual([
      { name: "store_read", args: { name: "state.enc" } },
      { name: "store_write", args: { name: "state.enc", data: "sealed" } },
      { name: "store_read", args: { name: "state.enc" } },
      { name: "store_remove", args: { name: "state.enc" } },
    ]);
  });

  it("reads an absent or non-text answer as no file", async () => {
    for (const answer of [null, undefined, 3, { text: "x" }]) {
      const b = makeBridge(fakeHost({ store_read: () => answer }).host);
      expect(await b.readFile("lock.json")).toBeNull();
    }
  });

  it("passes host errors to the caller as errors with the host's text", async () => {
    const b = makeBridge(
      fakeHost({
        store_read: fail("unknown file"),
        store_write: fail("No space left on device"),
        open_link: fail("not one of Orvanel's links"),
        update_check: fail("no connection"),
        update_install: fail("this build can't update itself"),
        vault_seal: fail("no owner check on this computer"),
      }).host,
    );
    await expect(b.readFile("x")).rejects.toThrow(new Error("unknown file"));
    await expect(b.writeFile("lock.json", "")).rejects.toThrow("No space left on device");
    await expect(b.openLink("https://x")).rejects.toThrow("not one of Orvanel's links");
    await expect(b.checkUpdate()).rejects.toThrow("no connection");
    await expect(b.installUpdate()).rejects.toThrow("this build can't update itself");
    await expect(b.desktopVault.seal("s")).rejects.toThrow("no owner check on this computer");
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

describe("the desktop vault", () => {
  it("reports availability only on a plain true", async () => {
    for (const [answer, expected] of [
      [() => true, true],
      [() => false, false],
      [() => "true", false],
      [fail("x"), false],
    ] as const) {
      const b = makeBridge(fakeHost({ vault_available: answer, vault_has: answer }).host);
      expect(await b.desktopVault.isAvailable()).toBe(expected);
      expect(await b.desktopVault.hasSecret()).toBe(expected);
    }
  });

  it("keeps the known error words of open and turns the rest into failed", async () => {
    const cases: [() => unknown, unknown][] = [
      [() => ({ ok: true, secret: "s3cret" }), { ok: true, secret: "s3cret" }],
      [() => ({ ok: true }), { ok: false, error: "failed" }],
      [() => ({ ok: "yes", secret: "s" }), { ok: false, error: "failed" }],
      [() => ({ ok: false, error: "missing" }), { ok: false, error: "missing" }],
      [() => ({ ok: false, error: "cancelled" }), { ok: false, error: "cancelled" }],
      [() => ({ ok: false, error: "not-authenticated" }), { ok: false, error: "not-authenticated" }],
      [() => ({ ok: false, error: "locked out" }), { ok: false, error: "failed" }],
      [() => null, { ok: false, error: "failed" }],
      [fail("worker died"), { ok: false, error: "failed" }],
    ];
    for (const [answer, expected] of cases) {
      const { host, calls } = fakeHost({ vault_open: answer });
      expect(await makeBridge(host).desktopVault.open("Unlock")).toEqual(expected);
      expect(calls).toEqual([{ name: "vault_open", args: { reason: "Unlock" } }]);
    }
  });

  it("seals through vault_seal and ignores failures of clear", async () => {
    const { host, calls } = fakeHost({ vault_seal: () => null, vault_clear: fail("gone") });
    const b = makeBridge(host);
    await b.desktopVault.seal("key");
    await expect(b.desktopVault.clear()).resolves.toBeUndefined();
    expect(calls.map((c) => c.name)).toEqual(["vault_seal", "vault_clear"]);
    expect(calls[0].args).toEqual({ secret: "key" });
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
  it("names the owner check by system and says computer", () => {
    expect(ownerCheckName("windows")).toBe("Windows Hello");
    expect(ownerCheckName("macos")).toBe("Touch ID or your Mac's password");
    for (const os of ["linux", "web", "", "Windows"]) {
      expect(ownerCheckName(os)).toBe("your computer's owner check");
    }
    expect(DESKTOP).toBe(true);
    expect(DEVICE).toBe("computer");
  });
});
