// What the browser test and the page benchmark share: the real service on a
// free loopback port with its own memory directory, and Debian's chromium
// driven by puppeteer-core (installed by ./setup into the build folder).
import {spawn} from 'node:child_process';
import {mkdtempSync} from 'node:fs';
import {createRequire} from 'node:module';
import {createServer} from 'node:net';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {setTimeout as sleep} from 'node:timers/promises';

// puppeteer-core from DIR/node_modules (the folder ./setup installed into).
export function loadPuppeteer(dir) {
  return createRequire(join(dir, 'package.json'))('puppeteer-core');
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const {port} = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Starts binary with MEMORY_DIR (a new temporary folder unless given) and a
// free PORT, and waits until /health answers.
export async function startService(binary, {dir, env = {}} = {}) {
  dir ??= mkdtempSync(join(tmpdir(), 'tolmere-ui-'));
  const port = await freePort();
  const child = spawn(binary, [], {
    env: {...process.env, ...env, MEMORY_DIR: dir, PORT: String(port)},
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const base = `http://127.0.0.1:${port}`;
  for (let tries = 0;; tries++) {
    try {
      if ((await fetch(`${base}/health`)).ok) break;
    } catch {
      // not listening yet
    }
    if (child.exitCode !== null || tries > 300) {
      child.kill('SIGKILL');
      throw new Error(`the service did not start:\n${stderr}`);
    }
    await sleep(50);
  }
  return {
    base,
    dir,
    stderr: () => stderr,
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGTERM');
        const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
        await exited;
        clearTimeout(timer);
      }
    },
  };
}

export function launchBrowser(puppeteer, {width = 1200, height = 760} = {}) {
  const args = [
    '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run', '--no-default-browser-check',
    '--disable-extensions', '--lang=en-US'
  ];
  // Chromium will not start as root with its sandbox on, and the tests run
  // as root in containers. Tests only: the one page loaded is our own,
  // from loopback.
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  return puppeteer.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args,
    defaultViewport: {width, height},
  });
}
