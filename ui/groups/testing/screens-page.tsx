// The whole interface with the group screens and settings over the in-memory
// host, for tests in a real web view. `window.fakeHost` lets the test act as
// the other members, `window.shim` sets the bridge's update and capture
// answers, and `window.kitEvents` records the sounds,
// `window.clockAhead` moves the host's clock ahead of the page's.

import { control, host } from './host-shim';
import { mountTestPage } from '../../app/testing/test-page';
import { Settings } from '../../settings/settings';
import { startupUpdateCheck } from '../../updates/startup-check';
import { GroupChat } from '../group-chat';
import { NewGroup } from '../new-group';

mountTestPage(host, { screens: { Settings, GroupChat, NewGroup }, onNavigatorStart: startupUpdateCheck }, { shim: control });
