// The real program under the faults of real life: two instances, each with
// its own data directory, paired through their interfaces over the local
// relay; then the relay dies mid-conversation, one instance relocks while
// receiving, one is closed while the other sends, and one is killed with
// SIGKILL while its messages wait to leave. Nothing may be lost or arrive
// twice, and the data always opens again.
//
// Messages are sent through the bridge's "send" (the command the composer
// calls) so that a test can send dozens quickly; the receiving side reads
// through its page or through "mark_read", the command the page calls when
// a card has been revealed.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { mkdtemp, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { waitFor } from "./lib/app.mjs";
import { startRelay } from "./lib/relay.mjs";
import { choosePin, homeContacts, lockScreen, openContact, pair, startInstance, unlock, view } from "./lib/flows.mjs";
import {
  hideAndShow,
  killProgram,
  messagesWith,
  ended,
  programPid,
  onlyContact,
  relockNow,
  sendAll,
  settleWithoutDuplicates,
  sleep,
  startStream,
  streamDone,
  streamState,
  waitForTexts,
} from "./lib/faults.mjs";

const PIN = "123456";
const IDENTIFIER = "com.tarvenix.orvanel.desktop";

let dir;
let relay;
// Each side: the running instance, its data home, the contact id under which
// it holds the other, and the alias its home screen lists the other by.
const A = { name: "A" };
const B = { name: "B" };

const texts = (prefix, n) => Array.from({ length: n }, (_, i) => `${prefix} ${i + 1}`);

async function start(side) {
  side.app = await startInstance({ relay, dataHome: side.home });
}

/** Marks every unread message from the other side read, as the page does once a card is revealed. */
async function readAll(side) {
  const messages = await messagesWith(side.app, side.contact);
  for (const m of messages.filter((x) => x.side === "theirs" && x.readAt === null)) {
    const r = await side.app.invoke("mark_read", { contactId: side.contact, msgId: m.id });
    assert.ok(r.ok, `mark_read: ${r.error}`);
  }
}

/** Waits until each of my messages with these texts has the status the read receipt gives. */
async function allRead(side, sent) {
  const wanted = new Set(sent);
  await waitFor(
    async () => {
      const mine = (await messagesWith(side.app, side.contact)).filter((m) => m.side === "mine" && wanted.has(m.text));
      return mine.length === wanted.size && mine.every((m) => m.status === "read");
    },
    { timeoutMs: 30000, what: `${side.name}'s ${wanted.size} messages to be read` },
  );
}

function assertOnce(messages, sent, side) {
  const list = messages.filter((m) => m.side === side && sent.includes(m.text)).map((m) => m.text);
  assert.deepEqual([...list].sort(), [...sent].sort(), `each of the ${sent.length} texts exactly once`);
}

before(async () => {
  dir = await mkdtemp(path.join(os.tmpdir(), "orvanel-faults-"));
  relay = await startRelay({ db: path.join(dir, "relay.db") });
  A.home = path.join(dir, "a");
  B.home = path.join(dir, "b");
  await start(A);
  await start(B);
  await choosePin(A.app, PIN);
  await choosePin(B.app, PIN);
  const paired = await pair(A.app, B.app);
  A.alias = paired.hostAlias;
  B.alias = paired.guestAlias;
  A.contact = (await onlyContact(A.app)).id;
  B.contact = (await onlyContact(B.app)).id;
});

after(async () => {
  await A.app?.stop();
  await B.app?.stop();
  await relay?.stop();
  if (dir) await rm(dir, { recursive: true, force: true });
});

describe("faults", () => {
  test("the relay killed and restarted during a conversation: every message exactly once, all read", async () => {
    const fromA = texts("relay A", 40);
    const fromB = texts("relay B", 40);
    await startStream(A.app, "relay", A.contact, fromA, 100);
    await startStream(B.app, "relay", B.contact, fromB, 100);
    // Part of the conversation has passed when the relay dies.
    await waitFor(async () => (await streamState(A.app, "relay")).sent >= 12, { what: "a third of the stream" });
    await relay.kill();
    await sleep(1500);
    await relay.restart();
    const doneA = await streamDone(A.app, "relay");
    const doneB = await streamDone(B.app, "relay");
    assert.equal(doneA.failed, 0, "every send completes, delivered or queued");
    assert.equal(doneB.failed, 0);

    // What failed meanwhile leaves from the outbox when the window returns
    // to the foreground, which also brings the relay connection back at once.
    await hideAndShow(A.app);
    await hideAndShow(B.app);

    const atB = await waitForTexts(B.app, B.contact, fromA);
    const atA = await waitForTexts(A.app, A.contact, fromB);
    assertOnce(atB, fromA, "theirs");
    assertOnce(atA, fromB, "theirs");
    // My own copies are also there once each.
    assertOnce(atA, fromA, "mine");
    assertOnce(atB, fromB, "mine");
    await settleWithoutDuplicates(B.app, B.contact);
    await settleWithoutDuplicates(A.app, A.contact);

    // Read receipts bring every status, queued or not, to "read".
    await readAll(A);
    await readAll(B);
    await allRead(A, fromA);
    await allRead(B, fromB);
  });

  test("a relock in the middle of receiving loses nothing", async () => {
    const fromA = texts("relock", 40);
    await startStream(A.app, "relock", A.contact, fromA, 100);
    await waitFor(async () => (await streamState(A.app, "relock")).sent >= 10, { what: "the stream to begin" });
    await relockNow(B.app);
    const screen = await waitFor(() => lockScreen(B.app), { what: "B's lock screen" });
    assert.equal(screen.title, "Enter your PIN");
    assert.equal((await streamDone(A.app, "relock")).failed, 0);

    await unlock(B.app, PIN);
    const atB = await waitForTexts(B.app, B.contact, fromA);
    assertOnce(atB, fromA, "theirs");
    await settleWithoutDuplicates(B.app, B.contact);
  });

  test("an instance closed while the other sends catches up on start and shows everything once", async () => {
    await B.app.stop();
    B.app = null;
    const fromA = texts("offline", 30);
    assert.deepEqual(await sendAll(A.app, A.contact, fromA), []);
    const sentAtA = (await messagesWith(A.app, A.contact)).filter((m) => fromA.includes(m.text));
    assert.ok(
      sentAtA.every((m) => m.status === "sent"),
      "the relay took every message while the other was closed",
    );

    await start(B);
    await unlock(B.app, PIN);
    const atB = await waitForTexts(B.app, B.contact, fromA);
    assertOnce(atB, fromA, "theirs");
    await settleWithoutDuplicates(B.app, B.contact);

    // The home screen counts what is unread, and the conversation shows the newest.
    const v = await view(B.app);
    const unread = v.unread.byContact[B.contact];
    assert.ok(unread >= fromA.length, `at least ${fromA.length} unread, the view says ${unread}`);
    await waitFor(async () => (await homeContacts(B.app)).length === 1, { what: "the home list" });
    const row = await B.app.execute(
      `return [...document.querySelectorAll("button[aria-label^='Open chat with ']")].map((el) => el.getAttribute("aria-label"));`,
    );
    assert.deepEqual(row, [`Open chat with ${B.alias}, ${unread} unread`]);
    // The card on show is the conversation's top: the message stored last.
    const top = [...v.contacts[0].messages].sort((x, y) => x.order - y.order).pop();
    await openContact(B.app, B.alias);
    await waitFor(() => B.app.execute(`return document.body.innerText.includes(arguments[0]);`, top.text), {
      what: `the card "${top.text}"`,
    });
  });

  test("an instance killed with SIGKILL while its messages wait: the data opens and they leave from the outbox", async () => {
    // The relay is away, so every message waits in the outbox.
    await relay.kill();
    const queued = texts("queued", 25);
    await startStream(A.app, "queued", A.contact, queued, 20);
    await waitFor(
      async () => {
        const mine = (await messagesWith(A.app, A.contact)).filter((m) => queued.includes(m.text));
        return mine.length === queued.length && mine.every((m) => m.status === "sending");
      },
      { what: "every queued message stored as sending" },
    );
    // Past the store's save delay, so that the queue is on disk.
    await sleep(1500);
    await killProgram(A.app);
    A.app = null;
    const data = path.join(A.home, IDENTIFIER);
    assert.ok(existsSync(path.join(data, "state.enc")));

    await relay.restart();
    // B is brought to the front, which renews its subscription at once
    // instead of at its next reconnection attempt.
    await hideAndShow(B.app);
    await start(A);
    await unlock(A.app, PIN);
    const atA = await messagesWith(A.app, A.contact);
    assertOnce(atA, queued, "mine");

    // The engine's start sends the outbox.
    const atB = await waitForTexts(B.app, B.contact, queued);
    assertOnce(atB, queued, "theirs");
    await settleWithoutDuplicates(B.app, B.contact);
    await readAll(B);
    await allRead(A, queued);
  });

  test("stopped with SIGTERM right after messages arrived: they were written before it ended", async () => {
    const pid = await programPid(A.app);
    const fromB = texts("term", 5);
    assert.deepEqual(await sendAll(B.app, B.contact, fromB), []);
    // Stopped as soon as they show, well within the store's save delay.
    await waitForTexts(A.app, A.contact, fromB, { intervalMs: 10 });
    process.kill(pid, "SIGTERM");
    await waitFor(() => ended(pid), { what: "the program to end" });
    await A.app.stop();
    A.app = null;

    // With the relay away, only A's own file can hold them.
    await relay.kill();
    await start(A);
    await unlock(A.app, PIN);
    assertOnce(await messagesWith(A.app, A.contact), fromB, "theirs");
    await relay.restart();
    await hideAndShow(A.app);
    await hideAndShow(B.app);
  });

  test("killed with SIGKILL in the middle of sending, again and again: the data always opens and both sides go on", async () => {
    for (let round = 1; round <= 3; round++) {
      const burst = texts(`burst ${round}`, 30);
      await startStream(A.app, `burst${round}`, A.contact, burst, 15);
      // Somewhere in the middle of the burst, with saves under way.
      await waitFor(async () => (await streamState(A.app, `burst${round}`)).sent >= 5 + 7 * round, {
        what: "the burst to be under way",
      });
      await killProgram(A.app);
      A.app = null;
      await start(A);
      await unlock(A.app, PIN);
      assert.ok(await view(A.app), `round ${round}: the state opened`);

      // Whatever A kept as sent reaches B exactly once, and nothing reached
      // B that A forgot: a message leaves only once A's state holding it is
      // on disk.
      const keptAtA = (await messagesWith(A.app, A.contact)).filter(
        (m) => m.side === "mine" && burst.includes(m.text),
      );
      const sent = keptAtA.filter((m) => m.status !== "sending").map((m) => m.text);
      await waitForTexts(B.app, B.contact, sent);
      const atB = await settleWithoutDuplicates(B.app, B.contact, { ms: 1000 });
      const arrived = atB.filter((m) => m.side === "theirs" && burst.includes(m.text)).map((m) => m.text);
      const known = new Set(keptAtA.map((m) => m.text));
      assert.deepEqual(
        arrived.filter((t) => !known.has(t)),
        [],
        `round ${round}: B got messages A's restored state does not hold`,
      );

      // ...and the conversation goes on both ways after the restart.
      const after = [`after ${round} from A`];
      const back = [`after ${round} from B`];
      assert.deepEqual(await sendAll(A.app, A.contact, after), []);
      assert.deepEqual(await sendAll(B.app, B.contact, back), []);
      await waitForTexts(B.app, B.contact, after);
      await waitForTexts(A.app, A.contact, back);
    }
  });
});
