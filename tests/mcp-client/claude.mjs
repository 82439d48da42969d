// Claude Code's CLI (pinned in package.json) connects to tolmere as a person
// would set it up: `claude mcp add` then `claude mcp get`, which connects and
// reports "Connected". Over HTTP it talks to the real service (argv[2])
// through a recording proxy, so that what it sends and what it got are
// checked; over stdio it starts the relay (argv[3]) with nothing listening,
// and the relay starts the service. HOME is a temporary directory, so the
// machine's own settings are neither read nor changed; no account is needed.
import assert from 'node:assert/strict';
import {execFile, spawn} from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import {after, before, test} from 'node:test';
import {fileURLToPath} from 'node:url';

import {freePort, waitHealthy} from './service.mjs';

const [binary, relay] = process.argv.slice(2);
const here = path.dirname(fileURLToPath(import.meta.url));
const claude = path.join(here, 'node_modules', '.bin', 'claude');

let dir;
let server;
let proxy;
const exchanges = [];  // { method, headers, status, body } of each request the proxy saw
const autostarted = [];

// Forwards every request to target and records it with the answer.
function recordingProxy(target) {
  return http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      const headers = {...req.headers};
      delete headers.host;
      const out = http.request(
          `${target}${req.url}`,
          {method: req.method, headers},
          (answer) => {
            const parts = [];
            answer.on('data', (c) => parts.push(c));
            answer.on('end', () => {
              const text = Buffer.concat(parts).toString();
              let method = '';
              try {
                method = JSON.parse(body.toString()).method ?? '';
              } catch {
                // not a JSON body
              }
              exchanges.push({method, headers: req.headers, status: answer.statusCode, body: text});
              res.writeHead(answer.statusCode, answer.headers);
              res.end(text);
            });
          },
      );
      out.on('error', () => {
        res.writeHead(502);
        res.end();
      });
      out.end(body);
    });
  });
}

function runClaude(args) {
  const env = {
    ...process.env,
    HOME: path.join(dir, 'home'),
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
    DISABLE_AUTOUPDATER: '1',
    DISABLE_TELEMETRY: '1',
  };
  delete env.ANTHROPIC_API_KEY;
  return new Promise((resolve) => {
    execFile(
        claude,
        args,
        {cwd: path.join(dir, 'home'), env, timeout: 90000},
        (error, stdout, stderr) => resolve({code: error ? (error.code ?? 1) : 0, stdout, stderr}),
    );
  });
}

before(async () => {
  assert.ok(binary && relay, 'usage: node claude.mjs path/to/tolmere path/to/tolmere-mcp');
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolmere-claude-'));
  fs.mkdirSync(path.join(dir, 'home'));
  fs.mkdirSync(path.join(dir, 'memories'));
  const port = await freePort();
  const url = `http://127.0.0.1:${port}`;
  server = spawn(binary, [], {
    env: {...process.env, PORT: String(port), MEMORY_DIR: path.join(dir, 'memories')},
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  await waitHealthy(url, server);
  proxy = recordingProxy(url);
  await new Promise((r) => proxy.listen(0, '127.0.0.1', r));
});

after(async () => {
  proxy?.close();
  for (const pid of autostarted) {
    try {
      process.kill(pid, 'SIGTERM');
    } catch {
      // already gone
    }
  }
  if (server && server.exitCode === null) {
    const exited = new Promise((r) => server.once('exit', r));
    server.kill('SIGTERM');
    await exited;
  }
  if (dir) fs.rmSync(dir, {recursive: true, force: true});
});

test('claude mcp add --transport http, then claude mcp get: Connected', async () => {
  const url = `http://127.0.0.1:${proxy.address().port}/mcp`;
  const added = await runClaude(['mcp', 'add', '--transport', 'http', 'tolmere', url]);
  assert.equal(added.code, 0, added.stderr);
  const got = await runClaude(['mcp', 'get', 'tolmere']);
  assert.equal(got.code, 0, got.stderr);
  assert.match(got.stdout, /Connected/, got.stdout);
  const seen =
      exchanges.map((e) => `${e.method} ${e.headers['mcp-protocol-version'] ?? '-'} ${e.status}`);
  console.log(`# Claude Code sent: ${seen.join('; ')}`);
  assert.ok(exchanges.length > 0);
  // Nothing it sent was refused; its discovery probe, when it sends one,
  // is answered with the stateless era's result.
  for (const e of exchanges) assert.ok(e.status < 400, `${e.method}: ${e.status} ${e.body}`);
  for (const e of exchanges.filter((x) => x.method === 'server/discover')) {
    assert.equal(JSON.parse(e.body).result.resultType, 'complete', e.body);
  }
});

test(
    'claude mcp add of the stdio relay with no service running: it starts one, Connected',
    async () => {
      const port = await freePort();
      const memories = path.join(dir, 'relay', 'memories');
      const added = await runClaude([
        'mcp',
        'add',
        'tolmere-stdio',
        '-e',
        `TOLMERE_URL=http://127.0.0.1:${port}`,
        '-e',
        `MEMORY_DIR=${memories}`,
        '-e',
        'TOLMERE_TIMEOUT=30',
        '--',
        relay,
      ]);
      assert.equal(added.code, 0, added.stderr);
      const got = await runClaude(['mcp', 'get', 'tolmere-stdio']);
      const log = path.join(dir, 'relay', 'tolmere.log');
      const text = fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : '';
      for (const m of text.matchAll(/tolmere-mcp: starting .* \(pid (\d+)\)/g)) {
        autostarted.push(Number(m[1]));
      }
      assert.equal(got.code, 0, got.stderr);
      assert.match(got.stdout, /Connected/, got.stdout);
      assert.equal(autostarted.length, 1, text);
      assert.ok((await fetch(`http://127.0.0.1:${port}/health`)).ok);
    });
