// Drives vesk-mcp with the official MCP TypeScript SDK client: initialize, tools/list, ping
// and tools/call of both tools, against a stand-in bridge on a Unix socket of our own.
// Usage: node client.mjs <path to vesk-mcp>
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const gateway = process.argv[2];
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-interop-'));
const socketPath = path.join(dir, 'bridge.sock');
fs.writeFileSync(`${socketPath}.token`, 'interop-token\n', { mode: 0o600 });

const requests = [];
const bridge = net.createServer((conn) => {
  let buffer = '';
  conn.on('data', (chunk) => {
    buffer += chunk;
    const nl = buffer.indexOf('\n');
    if (nl < 0) return;
    const request = JSON.parse(buffer.slice(0, nl));
    requests.push(request);
    const answer = request.method === 'listHosts'
      ? { id: request.id, hosts: [{ name: 'Dev box', host: 'localhost', user: 'dev', port: 22, tier: 'dev' }] }
      : { id: request.id, outcome: 'ran', output: `ran: ${request.command}` };
    conn.end(`${JSON.stringify(answer)}\n`);
  });
});
await new Promise((resolve) => bridge.listen(socketPath, resolve));

let failed = 0;
let passed = 0;
async function check(name, body) {
  try {
    await body();
    passed++;
    console.log(`ok   ${name}`);
  } catch (error) {
    failed++;
    console.log(`FAIL ${name}: ${error.message}`);
  }
}

const transport = new StdioClientTransport({
  command: gateway,
  args: [],
  env: { ...process.env, VESK_MCP_SOCKET: socketPath },
  stderr: 'pipe',
});
let stderr = '';
transport.stderr?.on('data', (chunk) => { stderr += chunk; });
const client = new Client({ name: 'vesk-interop', version: '1.0.0' });

await check('initialize', async () => {
  await client.connect(transport);
  assert.deepEqual(client.getServerVersion(), { name: 'vesk-mcp', version: '0.2.0' });
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
});
await check('tools/list', async () => {
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), ['list_hosts', 'ssh_run']);
  assert.deepEqual(tools[1].inputSchema.required, ['host', 'command']);
});
await check('ping', async () => {
  assert.deepEqual(await client.ping(), {});
});
await check('tools/call list_hosts', async () => {
  const result = await client.callTool({ name: 'list_hosts', arguments: {} });
  assert.deepEqual(result, { content: [{ type: 'text', text: 'dev@localhost:22  [dev]  Dev box' }], isError: false });
});
await check('tools/call ssh_run', async () => {
  const result = await client.callTool({ name: 'ssh_run', arguments: { host: 'localhost', command: 'uname -a' } });
  assert.deepEqual(result, { content: [{ type: 'text', text: 'ran: uname -a' }], isError: false });
});
await check('tools/call with bad arguments is a tool error', async () => {
  const result = await client.callTool({ name: 'ssh_run', arguments: { host: 'localhost' } });
  assert.equal(result.isError, true);
  assert.equal(result.content[0].text, "ssh_run requires 'host' and 'command'.");
});
await check('bridge saw the token and numbered requests', async () => {
  assert.deepEqual(requests.map((r) => [r.id, r.method, r.token]),
    [[1, 'listHosts', 'interop-token'], [2, 'run', 'interop-token']]);
});

await client.close();
bridge.close();
fs.rmSync(dir, { recursive: true, force: true });
await check('nothing on standard error', async () => assert.equal(stderr, ''));
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
