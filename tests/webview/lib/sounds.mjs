// The sounds the program played, as GStreamer itself saw them. startApp()
// runs every instance with GStreamer's "stats" tracer logging into
// app.soundLog; the host names each sound's elements after the sound, so
// the buffers its WAV parser pushed on tell which sound played, from where
// and for how long.
import { readFile, readdir } from "node:fs/promises";
import path from "node:path";

const field = (line, name) => line.match(new RegExp(`[ ,]${name}=\\([a-z0-9]+\\)([^,;]*)`))?.[1];

/**
 * Every play of a sound so far, in order: {name, seconds}, seconds being the
 * length of audio that reached the output. A play starts with a buffer at
 * time 0 (a new start or a restart from the beginning).
 */
export async function soundPlays(app) {
  const plays = [];
  for (const file of await readdir(app.soundLog)) {
    const text = await readFile(path.join(app.soundLog, file), "utf8");
    const parsers = new Map(); // element index → sound name
    const current = new Map(); // sound name → its play under way
    for (const line of text.split("\n")) {
      if (line.includes(" new-element, ")) {
        const name = field(line, "name");
        if (field(line, "type") === "GstWavParse" && name?.endsWith("-wav")) {
          parsers.set(field(line, "ix"), name.slice(0, -4));
        }
      } else if (line.includes(" buffer, ")) {
        const sound = parsers.get(field(line, "element-ix"));
        // Only the parser's timed audio; the file it reads has no times.
        if (!sound || field(line, "have-buffer-pts") !== "1" || field(line, "have-buffer-duration") !== "1") continue;
        const pts = Number(field(line, "buffer-pts"));
        const duration = Number(field(line, "buffer-duration"));
        let play = current.get(sound);
        if (!play || pts === 0) {
          play = { name: sound, at: Number(field(line, "ts")), seconds: 0 };
          plays.push(play);
          current.set(sound, play);
        }
        play.seconds += duration / 1e9;
      }
    }
  }
  return plays.sort((a, b) => a.at - b.at).map(({ name, seconds }) => ({ name, seconds }));
}

/** Forgets the sounds played so far: soundsPlayed() answers only later ones. */
export async function listenForSounds(app) {
  app.soundsHeard = (await soundPlays(app)).length;
}

/** The names of the sounds played since the last call (or listenForSounds). */
export async function soundsPlayed(app) {
  const plays = await soundPlays(app);
  const fresh = plays.slice(app.soundsHeard ?? 0);
  app.soundsHeard = plays.length;
  return fresh.map((p) => p.name);
}
