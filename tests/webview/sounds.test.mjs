// The sounds in the real program: the host plays them with GStreamer from
// its embedded files, and the page's script carries none of them. What was
// played is read from GStreamer's own tracer (lib/sounds.mjs): the buffers
// the sound's WAV parser pushed to the audio output.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFile, readdir } from "node:fs/promises";
import path from "node:path";
import { startApp, waitFor } from "./lib/app.mjs";
import { choosePin, goHome } from "./lib/flows.mjs";
import { control, press } from "./lib/groups.mjs";
import { soundPlays } from "./lib/sounds.mjs";

// The length of each sound in seconds (assets/sounds, made by tools/make-sounds.mjs).
const LENGTHS = { message: 0.34, sent: 0.18, dissolve: 0.5, paired: 0.48, expired: 0.25, sos: 1.51, help: 1.12 };

describe("the interface's script", () => {
  test("holds no sound: the seven files are the host's, apart from the script", async () => {
    const dist = process.env.ORVANEL_UI_DIST;
    assert.ok(dist, "ORVANEL_UI_DIST is set");
    const files = await readdir(dist);
    const sounds = files.filter((f) => f.endsWith(".wav")).map((f) => f.replace(/-[A-Z0-9]+\.wav$/, ""));
    assert.deepEqual(sounds.sort(), Object.keys(LENGTHS).sort());
    const scripts = files.filter((f) => f.endsWith(".js"));
    assert.ok(scripts.length > 0);
    for (const file of scripts) {
      const text = await readFile(path.join(dist, file), "utf8");
      assert.ok(!text.includes("data:audio"), `${file} holds a data:audio URL`);
      // "RIFF" at the start of Base64 text: a WAV file in any other disguise.
      assert.ok(!text.includes("UklGR"), `${file} holds Base64 RIFF data`);
    }
  });
});

describe("sounds played by the host", () => {
  let app;
  before(async () => {
    app = await startApp();
    await choosePin(app);
  });
  after(async () => {
    await app?.stop();
  });

  const playsOf = async (name) => (await soundPlays(app)).filter((p) => p.name === name);

  test("a play button in Settings plays its sound through the host, whole, while its switch is off", async () => {
    await goHome(app);
    await press(app, "button", "Settings");
    await control(app, "heading", "Settings");
    assert.deepEqual(await soundPlays(app), [], "nothing played before the button");
    await press(app, "button", "Play the sos received sound");
    const [sos] = await waitFor(
      async () => {
        const plays = await playsOf("sos");
        return plays.length === 1 && plays[0].seconds >= LENGTHS.sos - 0.03 && plays;
      },
      { what: "the whole SOS sound" },
    );
    assert.ok(Math.abs(sos.seconds - LENGTHS.sos) < 0.03, `${sos.seconds} s of SOS`);
  });

  test("every sound plays for its own length, and a sound asked for again starts again", async () => {
    for (const [name, seconds] of Object.entries(LENGTHS)) {
      const before = (await playsOf(name)).length;
      assert.deepEqual(await app.invoke("play_sound", { name }), { ok: true, value: null });
      const plays = await waitFor(
        async () => {
          const p = await playsOf(name);
          return p.length === before + 1 && p.at(-1).seconds >= seconds - 0.03 && p;
        },
        { what: `the ${name} sound` },
      );
      assert.ok(Math.abs(plays.at(-1).seconds - seconds) < 0.03, `${name}: ${plays.at(-1).seconds} s`);
    }
    // Asked for again while it plays: the sound starts again from its start.
    await app.invoke("play_sound", { name: "help" });
    await waitFor(async () => (await playsOf("help")).length === 2, { what: "the help sound again" });
    await app.invoke("play_sound", { name: "help" });
    const restarted = await waitFor(
      async () => {
        const p = await playsOf("help");
        return p.length === 3 && p[2].seconds >= LENGTHS.help - 0.03 && p;
      },
      { what: "the help sound played from its start once more" },
    );
    assert.ok(restarted[1].seconds < LENGTHS.help - 0.1, `cut short at ${restarted[1].seconds} s`);
  });

  test("a name that is not one of the seven sounds is refused", async () => {
    for (const name of ["", "SOS", "index", "../sos", "sos-x", "favicon"]) {
      assert.deepEqual(await app.invoke("play_sound", { name }), { ok: false, error: "bad arguments" }, name);
    }
    assert.equal((await app.invoke("play_sound", {})).ok, false);
  });
});
