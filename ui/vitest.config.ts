// Interface tests: `npx vitest run --root ui` (or `npm run test:ui`).
import { defineConfig } from 'vitest/config';

export default defineConfig({
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  test: {
    include: ['**/*.test.ts', '**/*.test.tsx'],
    exclude: ['**/node_modules/**', 'dist/**'],
    environment: 'node',
    // One file at a time: the web view files each start an X server, a
    // driver and a browser, and several at once on a small machine starved
    // each other into time-outs (one at a time is also faster here).
    fileParallelism: false,
  },
});
