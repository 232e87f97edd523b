// The interface's entry point: the app root, over the host's bridge.
import { render } from "preact";
import { App } from "./root/app";

const root = document.getElementById("root");
if (root) render(<App />, root);
