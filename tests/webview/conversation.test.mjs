// Two instances of the real program, paired through the local relay, hold a
// conversation through their interfaces: a text is revealed, read and
// dissolves on both sides after its 30 s disappearing time; a double tap
// deletes on both; photos chosen through the file chooser arrive scaled and
// without their EXIF location and queue behind "Show next photo"; alerts
// from a phone (a second engine on the relay) take over the window. The
// screenshots of each state, the host in the dark palette and the guest in
// the light one, are written to $ORVANEL_SCREENSHOT_DIR.
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { waitFor } from "./lib/app.mjs";
import {
  PhonePeer,
  chooseFile,
  conversation,
  doubleTap,
  linkRecorder,
  minimize,
  navigate,
  newId,
  giveFocus,
  painted,
  restore,
  sendText,
  setReplyClears,
  shownCard,
  styleOf,
  toolPath,
  waitForScreen,
} from "./lib/chat.mjs";
import {
  choosePin,
  control,
  copyInviteLink,
  goHome,
  openContact,
  pair,
  press,
  shownSymbols,
  startInstance,
  view,
} from "./lib/flows.mjs";
import { startRelay } from "./lib/relay.mjs";
import { PHOTO_CAMERA, PHOTO_DESCRIPTION, PHOTO_GPS, jpegSegments, jpegSize, makePhoto } from "./data/make-photo.mjs";

const SHOTS = process.env.ORVANEL_SCREENSHOT_DIR ?? os.tmpdir();
const EMPTY_STAGE = "One message at a time. The newest fills this space. When it's gone, the one underneath comes back.";
const MAX_IMAGE_B64 = 640000;

let relay;
let links;
let host; // dark palette; pairs as the host and receives the alerts
let guest; // light palette
let hostAlias; // how the host lists the guest
let guestAlias; // how the guest lists the host
let peer;
let peerAlias; // how the host lists the phone
let photoDir;
const backgrounds = {}; // card colours seen, by state and palette

async function shot(app, name) {
  await painted(app);
  await app.screenshot(path.join(SHOTS, `conversation-${name}.png`));
}

/** The contact of this instance's view (its only one unless alias is given). */
async function contactOf(app, alias) {
  const v = await view(app);
  return alias ? v.contacts.find((c) => c.alias === alias) : v.contacts[0];
}

/**
 * Through the settings screen: the colour mode `mode` ("Light" or "Dark")
 * and whether replying clears the screen.
 */
async function setUp(app, { mode, replyClears = false }) {
  await setReplyClears(app, replyClears);
  await waitFor(
    async () => {
      const button = await app.execute(
        `return [...document.querySelectorAll("button[aria-label^='Theme: ']")].find((b) => b.getClientRects().length) ?? null`,
      );
      const label = await app.execute("return arguments[0].getAttribute('aria-label')", button);
      if (label.startsWith(`Theme: ${mode} `)) return true;
      await app.click(button);
      return false;
    },
    { what: `the ${mode} palette` },
  );
  await goHome(app);
}

/** Chooses a disappearing time in the conversation's dialog. */
async function chooseTtl(app, label) {
  await press(app, "button", "Disappearing messages");
  await press(app, "radio", label);
  await waitFor(
    async () => (await app.execute("return arguments[0].getAttribute('aria-checked')", await control(app, "radio", label))) === "true",
    { what: `"${label}" chosen` },
  );
  await press(app, "button", "Done");
}

/** The lines of text an element shows. */
async function linesOf(app, element) {
  const text = await app.execute("return arguments[0].innerText", element);
  return text.split("\n").map((l) => l.trim()).filter(Boolean);
}

/**
 * Watches the conversation until test(screen) holds; answers whether a
 * leaving card was seen on the way (the card dissolved rather than vanished).
 */
async function watchLeave(app, test, what, timeoutMs) {
  let left = false;
  await waitForScreen(
    app,
    (s) => {
      if (s.leaving) left = true;
      return test(s);
    },
    what,
    timeoutMs,
  );
  return left;
}

/** Sends a photo file through "Send a photo" → "Choose a photo" and the file chooser. */
async function sendPhoto(app, file) {
  await press(app, "button", "Send a photo");
  await press(app, "button", "Choose a photo");
  const input = await app.find('input[type="file"]');
  await chooseFile(app, input, file);
}

before(async () => {
  try {
    await setUpAll();
  } catch (e) {
    // The runner reports only that the hook failed; say why.
    console.error("setting up the two instances failed:", e);
    throw e;
  }
});

async function setUpAll() {
  relay = await startRelay();
  links = await linkRecorder();
  photoDir = await mkdtemp(path.join(os.tmpdir(), "orvanel-photos-"));
  // One after the other: two web views starting under automation at once
  // can leave one session request unanswered.
  host = await startInstance({ relay, dataHome: links.dataHome, env: links.env });
  guest = await startInstance({ relay });
  await Promise.all([choosePin(host), choosePin(guest)]);
  ({ hostAlias, guestAlias } = await pair(host, guest));
  await Promise.all([setUp(host, { mode: "Dark" }), setUp(guest, { mode: "Light" })]);
}

after(async () => {
  peer?.close();
  await Promise.all([host?.stop(), guest?.stop()]);
  await relay?.stop();
  await links?.dispose();
  if (photoDir) await rm(photoDir, { recursive: true, force: true });
});

describe("a conversation between two instances", () => {
  test("a text is revealed on the other side, read, and dissolves on both after 30 s", async () => {
    await openContact(host, hostAlias);
    await openContact(guest, guestAlias);
    const first = await conversation(host);
    assert.equal(first.title, hostAlias);
    assert.equal(first.appearAs, `You appear as ${(await contactOf(host)).myAlias}`);
    assert.equal(first.empty, EMPTY_STAGE);

    // Both sides choose 30 s; each learns of the other's choice by a toast.
    await chooseTtl(host, "30 s");
    await waitForScreen(
      guest,
      (s) => s.toasts.includes(`${guestAlias} set their messages to delete 30 s after reading.`),
      "the guest's toast of the host's new time",
    );
    await chooseTtl(guest, "30 s");
    await waitForScreen(
      host,
      (s) => s.toasts.includes(`${hostAlias} set their messages to delete 30 s after reading.`),
      "the host's toast of the guest's new time",
    );
    for (const app of [host, guest]) {
      const s = await conversation(app);
      assert.equal(s.banner, "Messages delete 30 s after they're read · double-tap to delete now");
    }

    const text = "Meet me at the station";
    await sendText(host, text);
    const sent = await waitForScreen(host, (s) => s.card?.label === `Message from you: ${text}`, "the sent card");
    assert.equal(sent.card.sender, "YOU");
    assert.match(sent.status, /^(Sending…|Delivered to the relays, not read yet|Read · deletes in \d+s)$/);

    // The guest's card arrives, decodes to the plain text and is read.
    // Every countdown seen, on both sides, from the first: never above 30 s.
    const counts = [];
    const count = (s) => {
      const m = /^(Read · deletes|Deletes) in (\d+)s$/.exec(s.status);
      if (m) counts.push(Number(m[2]));
      return m;
    };
    const revealed = await waitForScreen(
      guest,
      (s) => count(s) && s.card?.text === text,
      "the revealed and read card on the guest",
    );
    assert.equal(revealed.card.label, `Message from ${guestAlias}: ${text}`);
    assert.equal(revealed.card.sender, guestAlias.toUpperCase());
    const received = (await contactOf(guest)).messages.find((m) => m.text === text);
    assert.equal(received.side, "theirs");
    assert.equal(received.eff, 30000);
    assert.equal(received.expiresAt - received.readAt, 30000);

    // The read receipt starts the sender's countdown too.
    await waitForScreen(host, (s) => count(s) && s.status.startsWith("Read · "), "the host's read line");
    await Promise.all([shot(host, "text-read-dark"), shot(guest, "text-read-light")]);
    backgrounds.textMineDark = (await conversation(host)).card.background;
    backgrounds.textTheirsLight = (await conversation(guest)).card.background;
    assert.ok(counts.every((n) => n <= 30), `countdowns seen: ${counts}`);
    const before = Number(/(\d+)s$/.exec((await conversation(guest)).status)[1]);
    assert.ok(before <= 30 && before >= 20, `countdown ${before}`);
    await waitForScreen(guest, (s) => Number(/(\d+)s$/.exec(s.status)?.[1]) <= before - 2, "the countdown running");

    // After the disappearing time the card dissolves on both sides.
    const [hostLeft, guestLeft] = await Promise.all([
      watchLeave(host, (s) => s.empty === EMPTY_STAGE, "the host's card gone", 45000),
      watchLeave(guest, (s) => s.empty === EMPTY_STAGE, "the guest's card gone", 45000),
    ]);
    assert.ok(hostLeft && guestLeft, "both cards left by dissolving");
    const now = Date.now();
    assert.ok(now - received.readAt >= 29000, "not before its time");
    for (const app of [host, guest]) {
      assert.equal((await contactOf(app)).messages.some((m) => m.text === text), false);
    }
  });

  test("a double tap deletes a message on both sides", async () => {
    const text = "Call me when you land";
    await sendText(guest, text);
    await waitForScreen(guest, (s) => s.card?.label === `Message from you: ${text}`, "the guest's own card");
    await waitForScreen(host, (s) => s.card?.text === text && /^Deletes in/.test(s.status), "the host's revealed card");

    // Two taps 400 ms apart are two single taps.
    await doubleTap(host, await shownCard(host), { gapMs: 400 });
    await new Promise((r) => setTimeout(r, 700));
    assert.equal((await conversation(host)).card?.text, text);

    await doubleTap(host, await shownCard(host));
    const [hostLeft, guestLeft] = await Promise.all([
      watchLeave(host, (s) => s.empty === EMPTY_STAGE, "the host's card gone", 15000),
      watchLeave(guest, (s) => s.empty === EMPTY_STAGE, "the guest's card gone", 15000),
    ]);
    assert.ok(hostLeft && guestLeft, "both cards left by dissolving");
    for (const app of [host, guest]) {
      assert.equal((await contactOf(app)).messages.some((m) => m.text === text), false);
    }
  });

  test("two texts together: the newer covers the older, which rises once the newer is gone", async () => {
    await openContact(host, hostAlias);
    await openContact(guest, guestAlias);
    const [older, newer] = ["First of two", "Second of two"];
    // Both arrive while the guest's window is minimised, so that neither is
    // read before the other is there, however slowly the second is typed.
    await minimize(guest);
    await sendText(host, older);
    await sendText(host, newer);
    await waitFor(async () => (await contactOf(guest)).messages.length === 2, { what: "both on the guest" });
    await restore(guest);
    await giveFocus(guest);
    const covered = await waitForScreen(
      guest,
      (s) => s.card?.text === newer && s.stackLine === "1 underneath · 1 unread" && /^Deletes in/.test(s.status),
      "the newer card over the unread older one",
    );
    assert.equal(covered.card.label, `Message from ${guestAlias}: ${newer}`);
    assert.equal((await contactOf(guest)).messages.find((m) => m.text === older).readAt, null);
    await shot(guest, "two-together-light");

    await doubleTap(guest, await shownCard(guest));
    const left = await watchLeave(
      guest,
      (s) => s.card?.text === older && s.stackLine === "" && /^Deletes in/.test(s.status),
      "the older card risen and read",
    );
    assert.ok(left, "the newer card dissolved first");
    assert.notEqual((await contactOf(guest)).messages.find((m) => m.text === older).readAt, null);
    await waitFor(async () => !(await contactOf(host)).messages.some((m) => m.text === newer), {
      what: "the newer one deleted on the host",
    });
    await doubleTap(guest, await shownCard(guest));
    await waitForScreen(host, (s) => s.empty === EMPTY_STAGE, "the host's stage cleared");
  });

  test("a message that arrives while the window is minimised is read only once it is shown again", async () => {
    await openContact(host, hostAlias);
    await openContact(guest, guestAlias);
    await minimize(guest);
    assert.equal(await guest.execute("return document.visibilityState"), "hidden");
    const text = "Back in a minute";
    await sendText(host, text);
    await waitFor(async () => (await contactOf(guest)).messages.some((m) => m.text === text), {
      what: "the message on the minimised guest",
    });
    // Revealed on the stage of the hidden page, yet not read.
    await waitForScreen(guest, (s) => s.card?.text === text, "the card revealed while hidden");
    await new Promise((r) => setTimeout(r, 1000));
    assert.equal(await guest.execute("return document.visibilityState"), "hidden");
    assert.equal((await contactOf(guest)).messages.find((m) => m.text === text).readAt, null);
    assert.equal((await conversation(host)).status, "Delivered to the relays, not read yet");

    await restore(guest);
    await giveFocus(guest);
    await waitForScreen(guest, (s) => s.card?.text === text && /^Deletes in \S+$/.test(s.status), "read once shown");
    assert.notEqual((await contactOf(guest)).messages.find((m) => m.text === text).readAt, null);
    await waitForScreen(host, (s) => /^Read · deletes in \S+$/.test(s.status), "the host's read line");
    await doubleTap(guest, await shownCard(guest));
    await waitForScreen(host, (s) => s.empty === EMPTY_STAGE, "the host's stage cleared");
  });

  test("with replying clearing the screen, a reply deletes the shown message on both sides and keeps no copy", async () => {
    await setUp(guest, { mode: "Light", replyClears: true });
    await openContact(host, hostAlias);
    const question = "Are you coming?";
    await sendText(host, question);
    await waitForScreen(host, (s) => s.card?.text === question, "the host's own card");
    // Opened after the arrival: the unread message arrives, decodes and is read.
    await openContact(guest, guestAlias);
    await waitForScreen(guest, (s) => s.card?.text === question && /^Deletes in/.test(s.status), "the question read");

    const answer = "On my way";
    await sendText(guest, answer);
    let toast = false;
    const left = await watchLeave(
      guest,
      (s) => {
        toast ||= s.toasts.includes("Sent. No copy is kept on your computer.");
        return s.empty === EMPTY_STAGE && toast;
      },
      "the guest's cleared stage and its toast",
    );
    assert.ok(left, "the question left by dissolving");
    assert.deepEqual((await contactOf(guest)).messages, []);
    const reply = await waitForScreen(host, (s) => s.card?.text === answer, "the answer on the host");
    assert.equal(reply.card.label, `Message from ${hostAlias}: ${answer}`);
    const hostMessages = (await contactOf(host)).messages.map((m) => [m.side, m.text]);
    assert.deepEqual(hostMessages, [["theirs", answer]]);

    await setUp(guest, { mode: "Light" });
    await openContact(guest, guestAlias);
    await doubleTap(host, await shownCard(host));
    await waitForScreen(host, (s) => s.empty === EMPTY_STAGE, "the host's stage cleared");
  });

  test("photos arrive scaled to fit, queue, and move on with Show next photo", async () => {
    await openContact(host, hostAlias);
    await openContact(guest, guestAlias);
    // Kept until deleted, so that the queue is moved on only by the button.
    await chooseTtl(host, "Off");
    await chooseTtl(guest, "Off");
    await waitForScreen(host, (s) => s.toasts.includes(`${hostAlias} set their messages to be kept.`), "the toast");
    for (const app of [host, guest]) {
      assert.equal((await conversation(app)).banner, "Messages you send are kept · double-tap to delete now");
    }

    // The second was taken with the camera turned: its pixels lie on their
    // side and EXIF says to turn them; with the EXIF gone, the pixels sent
    // must stand upright (the red corner at the top right).
    const files = [
      { name: "harbour.jpg", width: 2048, height: 1536, hue: 200, sent: [1280, 960] },
      { name: "turned.jpg", width: 1000, height: 750, hue: 20, orientation: 6, redCorner: true, sent: [750, 1000] },
      { name: "field.jpg", width: 1400, height: 1050, hue: 120, sent: [1280, 960] },
    ];
    for (const f of files) {
      f.path = path.join(photoDir, f.name);
      f.bytes = makePhoto({ ...f, seed: f.hue });
      await writeFile(f.path, f.bytes);
      // The file as a camera writes it: EXIF with the GPS location.
      const exif = jpegSegments(f.bytes).find((s) => s.marker === 0xffe1);
      assert.equal(exif?.body.subarray(0, 6).toString("latin1"), "Exif\0\0");
      assert.ok(exif.body.includes(Buffer.from([0x25, 0x88])), "a GPS directory");
    }

    await press(host, "button", "Send a photo");
    const dialogText =
      "One photo at a time. It's deleted just like a message (when someone deletes it), and hidden photo data such as location is removed before sending.";
    await waitFor(async () => (await host.execute("return document.body.innerText")).includes(dialogText), {
      what: "the photo dialog's text",
    });
    await press(host, "button", "Choose a photo");
    // A file that is not an image is refused with a toast; nothing is sent.
    const notes = path.join(photoDir, "notes.jpg");
    await writeFile(notes, "not a picture\n");
    await chooseFile(host, await host.find('input[type="file"]'), notes);
    await waitForScreen(host, (s) => s.toasts.includes("That photo couldn't be opened. Try another one."), "the toast");
    assert.deepEqual((await contactOf(host, hostAlias)).messages, []);

    await sendPhoto(host, files[0].path);

    const photo = await waitForScreen(
      guest,
      (s) => s.card?.image?.complete && s.card.image.naturalWidth > 0,
      "the photo on the guest",
      30000,
    );
    assert.equal(photo.card.label, `Photo from ${guestAlias}`);
    assert.deepEqual([photo.card.image.naturalWidth, photo.card.image.naturalHeight], [1280, 960]);
    let shown = (await contactOf(guest)).messages.find((m) => m.image && !m.queued);
    assert.deepEqual([shown.image.w, shown.image.h], [1280, 960]);
    assert.equal(photo.card.image.src, shown.image.url);
    await waitForScreen(host, (s) => s.card?.label === "Photo from you" && s.status === "Read · kept", "the host's read photo");
    await Promise.all([shot(host, "photo-sent-dark"), shot(guest, "photo-shown-light")]);

    // Two more photos wait behind the one on screen.
    for (const f of files.slice(1)) await sendPhoto(host, f.path);
    const queued = await waitForScreen(guest, (s) => s.photos?.startsWith("2 photos waiting"), "two photos waiting", 30000);
    assert.equal(queued.photos, "2 photos waiting · the photo on screen is deleted for both of you");
    assert.equal(queued.card.image.src, shown.image.url);
    await shot(guest, "photos-waiting-light");
    const order = (await contactOf(guest)).messages.filter((m) => m.queued).map((m) => [m.image.w, m.image.h]);
    assert.deepEqual(order, [files[1].sent, files[2].sent]);

    for (const [i, f] of [files[1], files[2]].entries()) {
      const previous = shown;
      await press(guest, "button", "Show next photo");
      const next = await waitForScreen(
        guest,
        (s) => s.card?.image?.complete && s.card.image.src !== previous.image.url && !s.leaving && s.status === "Kept",
        "the next photo, risen and read",
      );
      const contact = await contactOf(guest);
      assert.equal(contact.messages.some((m) => m.id === previous.id), false, "the photo moved on is deleted");
      shown = contact.messages.find((m) => m.image && !m.queued);
      assert.equal(next.card.image.src, shown.image.url);
      assert.deepEqual([next.card.image.naturalWidth, next.card.image.naturalHeight], f.sent);
      assert.deepEqual([shown.image.w, shown.image.h], f.sent);
      assert.equal(next.photos, i === 0 ? "1 photo waiting · the photo on screen is deleted for both of you" : null);
      if (f.redCorner) {
        await shot(guest, "photo-turned-light");
        const corners = await guest.execute(
          `const img = document.querySelector('[role="button"][aria-label^="Photo from "] img');
           const c = document.createElement("canvas");
           c.width = img.naturalWidth;
           c.height = img.naturalHeight;
           const ctx = c.getContext("2d");
           ctx.drawImage(img, 0, 0);
           const at = (x, y) => [...ctx.getImageData(x, y, 1, 1).data.slice(0, 3)];
           return { topRight: at(c.width - 20, 20), topLeft: at(20, 20), bottomLeft: at(20, c.height - 20) };`,
        );
        const red = ([r, g, b]) => r > 200 && g < 60 && b < 60;
        assert.ok(red(corners.topRight), `top right ${corners.topRight}`);
        assert.ok(!red(corners.topLeft) && !red(corners.bottomLeft), JSON.stringify(corners));
      }
    }

    // A photo of coarse grain does not fit at the first quality step; it is
    // sent at a lower one and still arrives at full size.
    const grainy = { name: "grain.jpg", width: 1280, height: 960, hue: 300, grain: 400, step: 2 };
    grainy.path = path.join(photoDir, grainy.name);
    const grainyBytes = makePhoto({ ...grainy, seed: 7 });
    await writeFile(grainy.path, grainyBytes);
    const firstStep = await host.execute(
      `return (async () => {
         const bytes = Uint8Array.from(atob(arguments[0]), (c) => c.charCodeAt(0));
         const url = URL.createObjectURL(new Blob([bytes], { type: "image/jpeg" }));
         const img = new Image();
         await new Promise((res, rej) => { img.onload = res; img.onerror = rej; img.src = url; });
         const c = document.createElement("canvas");
         c.width = 1280;
         c.height = 960;
         c.getContext("2d").drawImage(img, 0, 0, 1280, 960);
         URL.revokeObjectURL(url);
         return new Promise((res) => c.toBlob((b) => res(Math.ceil(b.size / 3) * 4), "image/jpeg", 0.7));
       })();`,
      grainyBytes.toString("base64"),
    );
    assert.ok(firstStep > MAX_IMAGE_B64, `at quality 0.7 the grain takes only ${firstStep} characters`);
    const before = shown;
    await sendPhoto(host, grainy.path);
    await waitForScreen(guest, (s) => s.photos?.startsWith("1 photo waiting"), "the grainy photo waiting", 30000);
    await press(guest, "button", "Show next photo");
    const last = await waitForScreen(
      guest,
      (s) => s.card?.image?.complete && s.card.image.src !== before.image.url && !s.leaving && s.status === "Kept",
      "the grainy photo, risen and read",
    );
    assert.deepEqual([last.card.image.naturalWidth, last.card.image.naturalHeight], [1280, 960]);
    await shot(guest, "photo-last-light");
    backgrounds.photoLight = last.card.background;
  });

  test("an alert from a phone takes over the window and waits in its conversation", async () => {
    peer = new PhonePeer({ relay, tool: toolPath() });
    await peer.connect();
    await goHome(host);
    await press(host, "button", "Show invite code");
    const symbols = await peer.scan(await copyInviteLink(host));
    assert.deepEqual(await shownSymbols(host), symbols);
    await press(host, "button", "They match, accept");
    await peer.paired();
    const guestId = (await contactOf(host, hostAlias)).id;
    peerAlias = (await view(host)).contacts.find((c) => c.id !== guestId)?.alias;
    assert.ok(peerAlias);

    // Over the settings screen.
    await goHome(host);
    await press(host, "button", "Settings");
    const sosId = newId();
    const now = Date.now();
    await peer.send({
      t: "alert",
      id: sosId,
      level: "sos",
      loc: { lat: PHOTO_GPS.lat, lon: PHOTO_GPS.lon, acc: 12.4, at: now - 180000 },
      shared: true,
      text: "SOS: I need help now.",
      at: now,
    });
    const overlay = await control(host, "dialog", `SOS from ${peerAlias}`, { timeoutMs: 20000 });
    assert.deepEqual(await linesOf(host, overlay), [
      "SOS",
      `from ${peerAlias}`,
      "SOS: I need help now.",
      `${PHOTO_GPS.lat.toFixed(5)}, ${PHOTO_GPS.lon.toFixed(5)} · within 12 m · 3 min ago`,
      "Open in maps",
      "Open the chat",
      "Close",
      "If they're in danger, call your local emergency number (000 in Australia).",
    ]);
    const style = await styleOf(host, overlay, ["background-color", "color", "position"]);
    assert.deepEqual(style, { "background-color": "rgb(179, 38, 30)", color: "rgb(255, 255, 255)", position: "fixed" });
    assert.ok(await host.execute(`return !!arguments[0].querySelector('[role="alert"][aria-live="assertive"]')`, overlay));
    await shot(host, "alert-sos");

    // The map link is accepted and handed to the desktop's browser.
    await press(host, "button", "Open in maps");
    const map = `https://www.openstreetmap.org/?mlat=${PHOTO_GPS.lat}&mlon=${PHOTO_GPS.lon}#map=17/${PHOTO_GPS.lat},${PHOTO_GPS.lon}`;
    await waitFor(async () => (await links.links()).includes(map), { what: `the map link ${map}` });

    // "Open the chat" leaves settings for the conversation, where the alert is a kept card.
    await press(host, "button", "Open the chat");
    // Unread, it arrives and decodes: glyphs in the shape of the words first.
    const sosText = "SOS: I need help now.";
    const seen = [];
    const chat = await waitForScreen(
      host,
      (s) => {
        if (s.title === peerAlias && s.card?.title === "SOS") seen.push(s.card.text);
        return s.card?.text === sosText;
      },
      "the alert's conversation",
    );
    assert.equal(await host.findByRole("dialog", `SOS from ${peerAlias}`), null);
    assert.equal(chat.title, peerAlias);
    assert.equal(chat.card.label, `Message from ${peerAlias}: ${sosText}`);
    for (const t of seen.filter((t) => t !== sosText)) {
      assert.equal(t.length, sosText.length, `scrambled "${t}"`);
      assert.deepEqual([...t].map((c) => c === " "), [...sosText].map((c) => c === " "), `scrambled "${t}"`);
    }
    assert.equal(chat.card.location, `${PHOTO_GPS.lat.toFixed(5)}, ${PHOTO_GPS.lon.toFixed(5)} · within 12 m · 3 min ago`);
    await waitForScreen(host, (s) => s.status === "Kept until you dismiss it · double-tap to dismiss", "the alert's line");
    const read = await peer.received((m) => m.t === "read" && m.id === sosId, "the alert's read receipt");
    assert.equal(read.eff, 0);
    await shot(host, "alert-card-dark");
    backgrounds.alertDark = chat.card.background;

    // A help alert without a shared location; Escape closes it.
    const helpId = newId();
    await peer.send({ t: "alert", id: helpId, level: "help", loc: null, shared: false, text: "I need some help. It's not an emergency.", at: Date.now() });
    const help = await control(host, "dialog", `Help from ${peerAlias}`, { timeoutMs: 20000 });
    assert.deepEqual(
      await linesOf(host, help),
      ["HELP", `from ${peerAlias}`, "I need some help. It's not an emergency.", "Location not shared", "Open the chat", "Close"],
    );
    assert.equal((await styleOf(host, help, ["background-color"]))["background-color"], "rgb(163, 90, 0)");
    await shot(host, "alert-help");
    await host.sendKeys(help, "\uE00C");
    await waitFor(async () => (await host.findByRole("dialog", `Help from ${peerAlias}`)) === null, { what: "the overlay closed" });
    const helpCard = await waitForScreen(host, (s) => s.card?.title === "HELP", "the help card on top");
    assert.equal(helpCard.stackLine, "1 underneath");
    assert.equal(helpCard.card.location, "Location not shared");

    // A double tap dismisses it on both sides; the SOS comes back.
    const card = await shownCard(host);
    const rect = await host.execute("const r = arguments[0].getBoundingClientRect(); return { h: r.height };", card);
    await doubleTap(host, card, { dy: -rect.h / 2 + 20 });
    await peer.received((m) => m.t === "del" && m.id === helpId, "the deletion at the phone");
    await waitForScreen(host, (s) => s.card?.title === "SOS" && !s.leaving, "the SOS back on top");
    assert.equal((await contactOf(host, peerAlias)).messages.some((m) => m.id === helpId), false);
  });

  test("the kept cards in the other palettes", async () => {
    await Promise.all([setUp(host, { mode: "Light" }), setUp(guest, { mode: "Dark" })]);
    await openContact(host, peerAlias);
    await openContact(guest, guestAlias);
    const alert = await waitForScreen(host, (s) => s.card?.title === "SOS", "the SOS card");
    const photo = await waitForScreen(guest, (s) => s.card?.image?.complete, "the photo card");
    await Promise.all([shot(host, "alert-card-light"), shot(guest, "photo-last-dark")]);
    assert.notEqual(alert.card.background, backgrounds.alertDark);
    assert.notEqual(photo.card.background, backgrounds.photoLight);

    // A text both ways round: mine in the dark palette, theirs in the light one.
    await openContact(host, hostAlias);
    const text = "See you soon";
    await sendText(guest, text);
    const mine = await waitForScreen(guest, (s) => s.card?.text === text && /^(Delivered|Read)/.test(s.status), "sent");
    const theirs = await waitForScreen(host, (s) => s.card?.text === text && s.status === "Kept", "read");
    await Promise.all([shot(guest, "text-mine-dark"), shot(host, "text-theirs-light")]);
    // The same colours as the first text's cards in those palettes.
    assert.equal(mine.card.background, backgrounds.textMineDark);
    assert.equal(theirs.card.background, backgrounds.textTheirsLight);
    assert.notEqual(mine.card.background, theirs.card.background);
  });

  test("the photo served to the other side's page carries no metadata and fits", async () => {
    const shown = (await contactOf(guest)).messages.find((m) => m.image && !m.queued);
    assert.ok(shown, "a photo on show");
    // The program's scheme serves the photo to the page; the page itself may
    // not fetch it, so the window is taken to its address and reads it there.
    await navigate(guest, shown.image.url);
    const b64 = await guest.execute(
      `return fetch(location.href).then((r) => r.arrayBuffer()).then((b) => {
         let s = ""; const u = new Uint8Array(b);
         for (let i = 0; i < u.length; i += 0x8000) s += String.fromCharCode(...u.subarray(i, i + 0x8000));
         return btoa(s);
       })`,
    );
    const bytes = Buffer.from(b64, "base64");
    assert.ok(b64.length <= MAX_IMAGE_B64, `${b64.length} Base64 characters`);
    assert.deepEqual(jpegSize(bytes), { w: 1280, h: 960 });
    const markers = jpegSegments(bytes).map((s) => s.marker);
    assert.equal(markers.includes(0xffe1), false, "no APP1 (EXIF) segment");
    // No metadata segment of any kind: application segments other than the
    // JFIF header and the colour profile the encoder adds, and comments.
    const segments = jpegSegments(bytes);
    const icc = (s) => s.marker === 0xffe2 && s.body.subarray(0, 12).toString("latin1") === "ICC_PROFILE\0";
    const extra = segments.filter((s) => ((s.marker > 0xffe0 && s.marker <= 0xffef) || s.marker === 0xfffe) && !icc(s));
    assert.deepEqual(extra.map((s) => s.marker.toString(16)), []);
    const latin = bytes.toString("latin1");
    for (const trace of ["Exif", PHOTO_CAMERA, PHOTO_DESCRIPTION]) {
      assert.equal(latin.includes(trace), false, `no "${trace}" in the served bytes`);
    }
  });
});
