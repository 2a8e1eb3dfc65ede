// A real hub for the peer API tests: a fresh root made with hubctl import
// from a fixture, the hub process on a free loopback port, and a plain
// HTTP/1.1 client that sends exactly the bytes it is given.
//
//   const hub = await startHub(fixture);
//   const r = await hub.request({ method: 'GET', path: '/peer/fetch-state/', headers: { Authorization: '...' } });
//   // r.status, r.headers (names in lower case), r.body (a Buffer)
//   await hub.stop();
//
// HUB_BIN and HUBCTL_BIN name the binaries (default: build/test).
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import http from 'node:http';
import net from 'node:net';

export const repo = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const hubBin = process.env.HUB_BIN || join(repo, 'build/test/cmd/hub/hub');
const hubctlBin = process.env.HUBCTL_BIN || join(repo, 'build/test/cmd/hubctl/hubctl');

function freePort() {
  return new Promise((ok, fail) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => ok(port)); });
    s.on('error', fail);
  });
}

function canConnect(port) {
  return new Promise((ok) => {
    const c = net.connect(port, '127.0.0.1', () => { c.destroy(); ok(true); });
    c.on('error', () => ok(false));
  });
}

// fixture: what hubctl import reads ({"Networks":[...],"Peers":[...]}).
export async function startHub(fixture) {
  const root = mkdtempSync(join(tmpdir(), 'hub-api-'));
  writeFileSync(join(root, 'fixture.json'), JSON.stringify(fixture));
  execFileSync(hubctlBin, ['-root-dir', root, 'import', join(root, 'fixture.json')], { stdio: 'ignore' });
  rmSync(join(root, 'fixture.json'));
  const port = await freePort();
  const proc = spawn(hubBin, ['-root-dir', root, '-listen', `127.0.0.1:${port}`, '-insecure'],
                     { stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  proc.stderr.on('data', (d) => { log += d; });
  const deadline = Date.now() + 15000;
  while (!(await canConnect(port))) {
    if (proc.exitCode !== null) throw new Error(`hub exited ${proc.exitCode}: ${log}`);
    if (Date.now() > deadline) throw new Error(`hub did not start: ${log}`);
    await new Promise((r) => setTimeout(r, 50));
  }
  const agent = new http.Agent({ keepAlive: true, maxSockets: 4 });
  return {
    port,
    root,
    url: `http://127.0.0.1:${port}`,
    log: () => log,
    // One request: headers as given (none added but Host and, with a body,
    // Content-Length); the answer read whole, within timeoutMs.
    request({ method, path, headers = {}, body, timeoutMs = 20000 }) {
      return new Promise((ok, fail) => {
        const h = { ...headers };
        if (body !== undefined) h['Content-Length'] = Buffer.byteLength(body);
        const req = http.request({ host: '127.0.0.1', port, method, path, headers: h, agent, timeout: timeoutMs },
          (res) => {
            const chunks = [];
            res.on('data', (c) => chunks.push(c));
            res.on('end', () => ok({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
            res.on('error', fail);
          });
        req.on('timeout', () => req.destroy(new Error(`no answer within ${timeoutMs} ms`)));
        req.on('error', fail);
        req.end(body);
      });
    },
    async stop() {
      agent.destroy();
      if (proc.exitCode === null) {
        const ended = new Promise((r) => proc.once('exit', r));
        proc.kill('SIGTERM');
        await ended;
      }
      rmSync(root, { recursive: true, force: true });
    },
  };
}
