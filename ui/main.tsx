// The interface's entry point: the app root, over the host's bridge. The
// lock screen comes with this script; the screens reached after the unlock
// are chunks of their own, loaded once the lock screen has been drawn: the
// navigator with home and pairing, and the rest (conversations, groups,
// settings, the alert overlay).
import { render } from "preact";
import { App, loadNavigator } from "./root/app";
import type { ScreenSet } from "./root/screens";
import { startupUpdateCheck } from "./updates/startup-check";

const root = document.getElementById("root");
let screens: ScreenSet = {};
const draw = () => {
  if (root) render(<App screens={screens} onNavigatorStart={startupUpdateCheck} />, root);
};
draw();
let loading = false;
const loadLater = () => {
  if (loading) return;
  loading = true;
  loadNavigator().catch(() => {});
  void import("./later-screens").then((later) => {
    screens = later.SCREENS;
    draw();
  });
};
// After the frame that shows the lock screen; a starved frame does not hold
// the screens back for more than a moment.
requestAnimationFrame(() => setTimeout(loadLater, 0));
setTimeout(loadLater, 250);
