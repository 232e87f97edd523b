// The interface's entry point: the app root, over the host's bridge.
import { render } from "preact";
import { AlertOverlay } from "./alerts/alerts";
import { Chat } from "./chat/chat";
import { GroupChat } from "./groups/group-chat";
import { NewGroup } from "./groups/new-group";
import { App } from "./root/app";
import { Settings } from "./settings/settings";
import { startupUpdateCheck } from "./updates/startup-check";

const root = document.getElementById("root");
if (root) render(<App screens={{ Chat, AlertOverlay, Settings, GroupChat, NewGroup }} onNavigatorStart={startupUpdateCheck} />, root);
