import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    include: ['src/**/*.spec.ts'],
    environment: 'jsdom',
    setupFiles: ['src/test-setup.ts'],
    restoreMocks: true,
    // A test's first component compiles on a busy machine in seconds; the tests await what they need.
    testTimeout: 30000,
  },
});
