// The whole interface with the conversation screen and the alert overlay,
// over the in-memory host, for tests in a real web view. `window.fakeHost`
// lets the test act as the other phone, `window.clockAhead` moves the host's
// clock ahead of the page's, and `window.kitEvents` records the sounds.

import { AlertOverlay } from '../../alerts/alerts';
import { FakeHost } from '../../app/testing/fake-host';
import { mountTestPage } from '../../app/testing/test-page';
import { Chat } from '../chat';
import { preparePhoto } from '../photo';

mountTestPage(new FakeHost(), { screens: { Chat, AlertOverlay } }, { preparePhoto });
