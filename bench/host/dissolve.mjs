// Frame rate of a dissolve in the real program: one instance under Xvfb,
// paired through the local relay with a phone (a second engine whose
// messages orvanel-tool seals), shows a text from the phone and lets it go,
// by a double tap ("burst") or by the phone deleting it ("drift"). The page
// counts its animation frames from the first frame that shows the leaving
// card to the first that no longer does. Prints figures; asserts nothing.
//
//   node bench/host/dissolve.mjs <orvanel> [orvanel-tool] [runs]
import path from "node:path";
import { PhonePeer, doubleTap, newId, shownCard, toolPath, waitForScreen } from "../../tests/webview/lib/chat.mjs";
import { choosePin, copyInviteLink, openContact, press, startInstance, view } from "../../tests/webview/lib/flows.mjs";
import { startRelay } from "../../tests/webview/lib/relay.mjs";

const [binary, toolArg, runsArg] = process.argv.slice(2);
if (!binary) {
  console.error("usage: dissolve.mjs <orvanel> [orvanel-tool] [runs]");
  process.exit(2);
}
process.env.ORVANEL_BINARY = path.resolve(binary);
const exe = toolArg ? path.resolve(toolArg) : toolPath(process.env.ORVANEL_BINARY);
const runs = Number(runsArg ?? 5);

// Records every animation frame while a leaving card is on the stage. The
// leaving card is the card button taken out of the tab order.
const RECORD = `
  return new Promise((resolve) => {
    const leaving = () => !!document.querySelector('[role="button"][tabindex="-1"][aria-label^="Message from "]');
    const frames = [];
    let seen = false;
    const started = performance.now();
    const step = (t) => {
      const on = leaving();
      if (on) { seen = true; frames.push(t); }
      if (seen && !on) { frames.push(t); resolve(frames); return; }
      if (!seen && t - started > 10000) { resolve(null); return; }
      requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  });`;

const IDLE = `
  return new Promise((resolve) => {
    const frames = [];
    const step = (t) => {
      frames.push(t);
      if (t - frames[0] >= 1000) resolve(frames); else requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  });`;

function figures(frames) {
  const gaps = frames.slice(1).map((t, i) => t - frames[i]);
  const ms = frames[frames.length - 1] - frames[0];
  const sorted = [...gaps].sort((a, b) => a - b);
  return {
    ms,
    fps: (gaps.length * 1000) / ms,
    worst: sorted[sorted.length - 1],
    p95: sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * 0.95))],
  };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (x) => x.toFixed(1);

const relay = await startRelay();
const app = await startInstance({ relay });
const peer = new PhonePeer({ relay, tool: exe });
try {
  await choosePin(app);
  await peer.connect();
  await press(app, "button", "Show invite code");
  await peer.scan(await copyInviteLink(app));
  await press(app, "button", "They match, accept");
  await peer.paired();
  const alias = (await view(app)).contacts[0].alias;
  await openContact(app, alias);

  const idle = figures(await app.execute(IDLE));
  console.log(`idle page: ${fmt(idle.fps)} frames/s (worst frame ${fmt(idle.worst)} ms)`);

  const results = { burst: [], drift: [] };
  for (let i = 0; i < runs; i++) {
    for (const mode of ["burst", "drift"]) {
      const id = newId();
      const text = `Dissolve sample ${i + 1} ${mode}`;
      await peer.send({ t: "msg", id, text, ttl: 0, at: Date.now() });
      await waitForScreen(app, (s) => s.card?.text === text && !s.leaving, "the revealed card", 30000);
      await new Promise((r) => setTimeout(r, 300));
      const recording = app.execute(RECORD);
      if (mode === "burst") await doubleTap(app, await shownCard(app));
      else await peer.send({ t: "del", id });
      const frames = await recording;
      if (!frames) throw new Error(`no ${mode} dissolve seen`);
      results[mode].push(figures(frames));
      await waitForScreen(app, (s) => !s.leaving && !s.card, "the empty stage", 10000);
    }
  }
  for (const [mode, list] of Object.entries(results)) {
    console.log(
      `${mode} dissolve (${list.length} runs): median ${fmt(median(list.map((r) => r.fps)))} frames/s, ` +
        `lowest ${fmt(Math.min(...list.map((r) => r.fps)))} frames/s, ` +
        `median length ${Math.round(median(list.map((r) => r.ms)))} ms, ` +
        `p95 frame ${fmt(median(list.map((r) => r.p95)))} ms, worst frame ${fmt(Math.max(...list.map((r) => r.worst)))} ms`,
    );
  }
} finally {
  peer.close();
  await app.stop();
  await relay.stop();
}
