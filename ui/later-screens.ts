// The screens of the unlocked application that the app root takes from
// elsewhere: a chunk of the bundle loaded after the lock screen is drawn.
import { AlertOverlay } from "./alerts/alerts";
import { Chat } from "./chat/chat";
import { GroupChat } from "./groups/group-chat";
import { NewGroup } from "./groups/new-group";
import type { ScreenSet } from "./root/screens";
import { Settings } from "./settings/settings";

export const SCREENS: ScreenSet = { Chat, AlertOverlay, Settings, GroupChat, NewGroup };
