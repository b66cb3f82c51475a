// Builds the test page, then runs the browser test files, three at a time (each with its own
// server and browser).
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';

const root = fileURLToPath(new URL('..', import.meta.url));
const run = (cmd, args) => spawnSync(cmd, args, { cwd: root, stdio: 'inherit' }).status ?? 1;

let status = run('npx', ['ng', 'build', 'testbed', '--configuration', 'production']);
if (status === 0) {
  status = run(process.execPath, ['--test', '--test-concurrency=3', 'e2e/shell.test.mjs', 'e2e/foundations.test.mjs', 'e2e/soundboard.test.mjs', 'e2e/mixer.test.mjs', 'e2e/screens.test.mjs', 'e2e/layout.test.mjs', 'e2e/dialogs.test.mjs']);
}
process.exit(status);
