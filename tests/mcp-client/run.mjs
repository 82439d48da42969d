// MCP prompts, resources, ranked search, the handshake and every tool's
// structured result (checked against its output schema) through the
// official TypeScript SDK client, against the real service binary (argv[2]), which this script
// starts on a free loopback port with a temporary MEMORY_DIR and stops.
import {Client} from '@modelcontextprotocol/sdk/client/index.js';
import {StreamableHTTPClientTransport} from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import Ajv2020 from 'ajv/dist/2020.js';
import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {after, before, test} from 'node:test';

import {freePort, waitHealthy} from './service.mjs';

const binary = process.argv[2];
const FILLERS = 120;  // more than one page of resources
const SOUL = '# Soul\n\nI like short answers.';

let dir;
let server;
let client;

function note(description, content) {
  return `---\ndescription: ${description}\n---\n\n${content}`;
}

before(async () => {
  assert.ok(binary, 'usage: node run.mjs path/to/tolmere');
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolmere-mcp-client-'));
  fs.writeFileSync(path.join(dir, 'SOUL.md'), note('Persistent persona and identity', SOUL));
  fs.writeFileSync(
      path.join(dir, 'launch-notes.md'), note('Notes', 'Alpha: the plan for the launch.'));
  fs.writeFileSync(path.join(dir, 'plan-only.md'), note('Planning', 'A plan, nothing more.'));
  fs.writeFileSync(path.join(dir, 'my note.md'), note('Spaced', 'A name with a space.'));
  for (let i = 0; i < FILLERS; i++) {
    const name = `filler-${String(i).padStart(3, '0')}.md`;
    fs.writeFileSync(path.join(dir, name), note('Filler', `Filler text ${i}.`));
  }
  const port = await freePort();
  const url = `http://127.0.0.1:${port}`;
  server = spawn(binary, [], {
    env: {...process.env, PORT: String(port), MEMORY_DIR: dir},
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  await waitHealthy(url, server);
  client = new Client({name: 'tolmere-test', version: '1.0.0'});
  await client.connect(new StreamableHTTPClientTransport(new URL(`${url}/mcp`)));
});

after(async () => {
  await client?.close().catch(() => {});
  if (server && server.exitCode === null) {
    const exited = new Promise((r) => server.once('exit', r));
    server.kill('SIGTERM');
    await exited;
  }
  if (dir) fs.rmSync(dir, {recursive: true, force: true});
});

test('the server declares tools, resources and prompts', () => {
  const caps = client.getServerCapabilities();
  assert.ok(caps.tools && caps.resources && caps.prompts, JSON.stringify(caps));
});

test('prompts/list names persona and recall with its required topic', async () => {
  const {prompts} = await client.listPrompts();
  assert.deepEqual(
      prompts.map((p) => p.name),
      ['persona', 'recall'],
  );
  const recall = prompts.find((p) => p.name === 'recall');
  assert.deepEqual(
      recall.arguments.map((a) => [a.name, a.required]),
      [['topic', true]],
  );
});

test('the persona prompt is the text of SOUL.md, journaled as a soul read', async () => {
  const r = await client.getPrompt({name: 'persona'});
  assert.equal(r.messages.length, 1);
  assert.equal(r.messages[0].role, 'user');
  assert.deepEqual(r.messages[0].content, {type: 'text', text: SOUL});
  const journal = fs.readdirSync(path.join(dir, 'journal'))
                      .filter((f) => f.endsWith('.md'))
                      .map((f) => fs.readFileSync(path.join(dir, 'journal', f), 'utf8'))
                      .join('');
  assert.match(journal, /\[read\] SOUL\.md: Read soul file/);
});

test('the recall prompt brings the most relevant memories first', async () => {
  const r = await client.getPrompt({name: 'recall', arguments: {topic: 'launch plan alpha'}});
  const text = r.messages[0].content.text;
  const first = text.indexOf('## launch-notes');
  const second = text.indexOf('## plan-only');
  assert.ok(first >= 0 && second > first, text);
  assert.ok(text.includes('Alpha: the plan for the launch.'), text);
  assert.ok(!text.includes('## filler'), text);
});

test('the recall prompt needs its topic; an unknown prompt is an error', async () => {
  await assert.rejects(client.getPrompt({name: 'recall', arguments: {}}), /topic/);
  await assert.rejects(client.getPrompt({name: 'nope'}), /Unknown prompt/);
});

test('memories are resources of a template, listed in pages', async () => {
  const {resourceTemplates} = await client.listResourceTemplates();
  assert.deepEqual(
      resourceTemplates.map((t) => t.uriTemplate),
      ['tolmere://memory/{name}'],
  );
  const uris = [];
  let cursor;
  let pages = 0;
  do {
    const page = await client.listResources(cursor ? {cursor} : {});
    assert.ok(page.resources.length <= 100);
    uris.push(...page.resources.map((r) => r.uri));
    cursor = page.nextCursor;
    pages++;
  } while (cursor);
  assert.equal(pages, 2);
  assert.equal(uris.length, 1 + FILLERS + 3);
  assert.equal(uris[0], 'tolmere://soul');
  assert.equal(new Set(uris).size, uris.length);
  assert.ok(uris.includes('tolmere://memory/my%20note'));
  assert.ok(uris.includes('tolmere://memory/launch-notes'));
});

test('a memory resource reads as its Markdown content', async () => {
  for (const [uri, text] of [
           ['tolmere://memory/launch-notes', 'Alpha: the plan for the launch.'],
           ['tolmere://memory/my%20note', 'A name with a space.'],
  ]) {
    const r = await client.readResource({uri});
    assert.deepEqual(r.contents, [{uri, mimeType: 'text/markdown', text}]);
  }
  await assert.rejects(client.readResource({uri: 'tolmere://memory/missing'}), (e) => {
    assert.equal(e.code, -32002);
    return true;
  });
});

test('memory_search ranks by words and returns snippets, not contents', async () => {
  const r = await client.callTool({
    name: 'memory_search',
    arguments: {query: 'launch plan alpha', limit: 1},
  });
  assert.equal(r.isError, false);
  const result = JSON.parse(r.content[0].text);
  assert.equal(result.total, 2);
  assert.equal(result.omitted, 1);
  assert.deepEqual(Object.keys(result.memories[0]), [
    'name',
    'description',
    'type',
    'mod_time',
    'snippet',
    'score',
  ]);
  assert.equal(result.memories[0].name, 'launch-notes');
});

test('the handshake speaks 2025-11-25 and gives the guidance, then the persona', () => {
  assert.equal(client.transport.protocolVersion, '2025-11-25');
  const instructions = client.getInstructions();
  assert.match(instructions, /^Tolmere is the user's one memory/);
  assert.ok(instructions.endsWith(SOUL), instructions);
});

// Every tool once (memory_create twice, the second refused), each result
// checked against the tool's outputSchema by a JSON Schema 2020-12
// validator, and its text the same JSON as its structuredContent.
test(
    'every tool\'s result is whole in structuredContent and valid against its schema', async () => {
      const ajv = new Ajv2020({allErrors: true});
      const {tools} = await client.listTools();
      const validators = new Map();
      for (const t of tools) {
        assert.equal(t.outputSchema?.type, 'object', t.name);
        validators.set(t.name, ajv.compile(t.outputSchema));
      }
      const uncalled = new Set(validators.keys());
      const call = async (name, args, isError = false) => {
        const r = await client.callTool({name, arguments: args});
        assert.equal(r.isError, isError, `${name}: ${r.content[0].text}`);
        assert.deepEqual(r.structuredContent, JSON.parse(r.content[0].text), name);
        const validate = validators.get(name);
        assert.ok(validate(r.structuredContent), `${name}: ${ajv.errorsText(validate.errors)}`);
        uncalled.delete(name);
        return r.structuredContent;
      };
      const schemaName = 'schema-check';
      await call('soul_read', {});
      await call('soul_update', {content: SOUL});
      const created = await call('memory_create', {
        name: schemaName,
        description: 'Checks of result schemas',
        content: 'First text.',
      });
      assert.equal(created.status, 'created');
      const refused = await call('memory_create', {name: schemaName, content: 'x'}, true);
      assert.equal(refused.status, 'exists');
      assert.equal(refused.etag, created.etag);
      const read = await call('memory_read', {name: schemaName});
      assert.equal(read.content, 'First text.');
      await call('memory_append', {name: schemaName, content: 'More.', etag: read.etag});
      const listed = await call('memory_list', {limit: 2});
      assert.ok(listed.omitted > 0 && listed.note, JSON.stringify(listed));
      const found = await call('memory_search', {query: 'filler', limit: 2});
      assert.ok(found.memories.every((m) => typeof m.snippet === 'string'));
      await call('memory_similar', {query: schemaName});
      const {versions} = await call('memory_versions', {name: schemaName});
      assert.ok(versions.length > 0);
      await call('memory_restore', {name: schemaName, version: versions[0].version});
      // A copy a file-sync engine would leave beside the memory, settled.
      await call('memory_create', {
        name: `${schemaName}.sync-conflict-20261215-101010-ABCDEFG`,
        content: 'Other text.',
      });
      const resolved = await call('memory_resolve', {name: schemaName, action: 'discard'});
      assert.equal(resolved.discarded.length, 1);
      await call('journal_note', {entry: 'Checked the schemas'});
      await call('task_log', {task: 'Schemas', result: 'Valid'});
      const day = await call('journal_read', {});
      assert.match(day.content, /Checked the schemas/);
      await call('memory_delete', {name: schemaName});
      assert.deepEqual([...uncalled], [], 'every tool was called');
    });
