// The whole interface over the in-memory host, for tests in a real web view:
// no PIN yet, dark colours. `window.fakeHost` lets the test act as the other
// phone; `window.kitEvents` records the sounds played.

import { FakeHost } from '../../app/testing/fake-host';
import { mountTestPage } from '../../app/testing/test-page';

mountTestPage(new FakeHost(), {}, {}, { pin: null, colorMode: 'dark' });
