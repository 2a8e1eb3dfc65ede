// Drives the admin console in headless Chromium against a real hub process:
// sign in with the logged password, create a network and a peer, read the
// peer's API key, edit it, register it through the peer API, read the hosts
// listing, delete both, change the password, sign out and sign in again.
//
//   HUB_BIN=path/to/hub node console.test.mjs
// Screenshots of the network and peer pages go to ./screenshots/.
import { chromium } from 'playwright-core';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import net from 'node:net';
import assert from 'node:assert/strict';

const here = dirname(fileURLToPath(import.meta.url));
const hubBin = process.env.HUB_BIN || join(here, '../../build/debug/cmd/hub/hub');
const shots = join(here, 'screenshots');

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`]).toString().trim();
    } catch { /* next */ }
  }
  throw new Error('no chromium on PATH (set CHROMIUM)');
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
    s.on('error', reject);
  });
}

// Starts the hub and resolves with its first-start password once it accepts connections.
async function startHub(root, port) {
  const hub = spawn(hubBin, ['-root-dir', root, '-listen', `127.0.0.1:${port}`, '-insecure'],
                    { stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  hub.stderr.on('data', (d) => { stderr += d; });
  const deadline = Date.now() + 15000;
  for (;;) {
    if (hub.exitCode !== null) throw new Error(`hub exited ${hub.exitCode}: ${stderr}`);
    const m = stderr.match(/^Setting password: ([A-Z2-7]{32})$/m);
    if (m && await canConnect(port)) return { hub, password: m[1], log: () => stderr };
    if (Date.now() > deadline) throw new Error(`hub did not start: ${stderr}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

function canConnect(port) {
  return new Promise((resolve) => {
    const c = net.connect(port, '127.0.0.1', () => { c.destroy(); resolve(true); });
    c.on('error', () => resolve(false));
  });
}

const root = mkdtempSync(join(tmpdir(), 'hub-browser-'));
const port = await freePort();
const base = `http://127.0.0.1:${port}`;
const { hub, password, log } = await startHub(root, port);
const browser = await chromium.launch({
  executablePath: findChromium(),
  args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
         '--disable-component-update', '--disable-sync'],
});
let failed = false;
try {
  mkdirSync(shots, { recursive: true });
  const page = await browser.newPage({ viewport: { width: 1000, height: 800 } });
  // What the browser refused under the pages' Content-Security-Policy, and
  // script errors.
  const refused = [];
  page.on('console', (m) => { if (/Content Security Policy|^Refused/.test(m.text())) refused.push(m.text()); });
  page.on('pageerror', (e) => refused.push(String(e)));
  const path = () => new URL(page.url()).pathname + new URL(page.url()).search;
  const submit = (label) => Promise.all([page.waitForNavigation(), page.getByRole('button', { name: label }).click()]);
  const follow = (text) => Promise.all([page.waitForNavigation(), page.getByRole('link', { name: text, exact: true }).click()]);

  // Sign in with the password from the first start.
  await page.goto(base + '/');
  assert.equal(path(), '/sign-in/');
  assert.equal(await page.locator('nav a').count(), 0);
  await page.getByLabel('Password').fill(password);
  await submit('Submit');
  assert.equal(path(), '/admin/network/list/');
  assert.ok(await page.getByText('No networks.').isVisible());
  assert.deepEqual(await page.locator('nav a').allTextContents(), ['Home', 'Sign out']);
  // Both stylesheets apply under the console's Content-Security-Policy.
  assert.equal(await page.evaluate(() => [...document.styleSheets].filter((s) => s.cssRules.length > 0).length), 2);

  // Create a network.
  await follow('Create');
  await page.getByLabel('Name').fill('lab1');
  await page.getByLabel('Network /24').fill('10.51.50.0');
  await submit('Save');
  assert.match(path(), /^\/admin\/network\/view\/\?NetworkID=\d+$/);
  const networkView = path();
  assert.ok(await page.getByText('10.51.50.0/24').isVisible());
  assert.ok(await page.getByText('No peers.').isVisible());

  // Create a peer.
  await follow('Create');
  assert.equal(await page.getByLabel('Port').inputValue(), '456');
  await page.getByLabel('IP', { exact: true }).fill('7');
  await page.getByLabel('Name').fill('alpha');
  await page.getByLabel('Public IP').fill('192.0.2.10');
  await page.getByLabel('Port').fill('51820');
  await page.getByLabel('Relay').check();
  await submit('Save');
  assert.match(path(), /^\/admin\/peer\/view\/\?NetworkID=\d+&PeerIP=7$/);
  assert.equal(await page.locator('h3').first().textContent(), 'alpha');

  // Read its API key from the closed disclosure.
  const key = page.locator('details p');
  assert.equal(await key.isVisible(), false);
  await page.getByText('API Key').click();
  const apiKey = (await key.textContent()).trim();
  assert.match(apiKey, /^[A-Z2-7]{32}$/);
  await page.screenshot({ path: join(shots, 'peer-view.png'), fullPage: true });

  // Edit it.
  await follow('Edit');
  assert.equal(await page.getByLabel('Peer IP').isDisabled(), true);
  assert.equal(await page.getByLabel('Public IP').inputValue(), '192.0.2.10');
  assert.equal(await page.getByLabel('Relay').isChecked(), true);
  await page.getByLabel('Name').fill('alpha2');
  await page.getByLabel('Port').fill('51821');
  await submit('Save');
  assert.equal(await page.locator('h3').first().textContent(), 'alpha2');
  assert.ok(await page.getByRole('cell', { name: '51821' }).isVisible());

  // The peer registers with its key through the peer API.
  const auth = 'Basic ' + Buffer.from('peer:' + apiKey).toString('base64');
  const encKey = Buffer.alloc(32, 1).toString('base64');
  const init = await fetch(base + '/peer/init/', {
    method: 'POST', headers: { Authorization: auth, 'Content-Type': 'application/json' },
    body: JSON.stringify({ EncPubKey: encKey, PubSignKey: '' }),
  });
  assert.equal(init.status, 200);
  const resp = JSON.parse(await init.text());
  assert.equal(resp.PeerIP, 7);
  assert.equal(resp.Network, 'CjMyAA==');
  assert.equal(resp.NetworkState.Peers.length, 256);
  assert.equal(resp.NetworkState.Peers[7].Name, 'alpha2');
  assert.equal(resp.NetworkState.Peers[7].PubKey, encKey);
  assert.equal(resp.NetworkState.Peers[7].PublicIP, 'wAACCg==');
  assert.equal(resp.NetworkState.Peers[7].Relay, true);

  // The network view lists it; the hosts listing names it.
  await page.goto(base + networkView);
  await page.screenshot({ path: join(shots, 'network-view.png'), fullPage: true });
  assert.deepEqual(await page.locator('table:not(.def-list) tbody tr td').allTextContents(),
                   ['7', 'alpha2', '192.0.2.10', '51821', 'T']);
  const hosts = await page.request.get(base + networkView.replace('/view/', '/hosts/'));
  assert.equal(await hosts.text(), '10.51.50.7 alpha2\n');
  assert.match(hosts.headers()['content-type'], /^text\/plain; charset=utf-8$/);

  // The network cannot be deleted while it has peers.
  await follow('Delete');
  assert.ok(await page.getByText('You must first delete all peers.').isVisible());
  assert.equal(await page.getByRole('button', { name: 'Delete' }).count(), 0);

  // Delete the peer, then the network.
  await page.goto(base + networkView);
  await follow('7');
  await follow('Delete');
  assert.equal(await page.locator('h3').first().textContent(), 'Delete alpha2');
  await submit('Delete');
  assert.equal(path(), networkView);
  assert.ok(await page.getByText('No peers.').isVisible());
  await follow('Delete');
  await submit('Delete');
  assert.equal(path(), '/admin/network/list/');
  assert.ok(await page.getByText('No networks.').isVisible());

  // Change the password; the answer leads back to the network list.
  const newPassword = 'correct horse battery staple';
  await follow('Password');
  await page.getByLabel('Current Password').fill(password);
  await page.getByLabel('New Password', { exact: true }).fill(newPassword);
  await page.getByLabel('Repeat New Password').fill(newPassword);
  await submit('Save');
  assert.equal(path(), '/admin/network/list/');

  // Sign out, then sign in with the new password.
  await follow('Sign out');
  await submit('Sign Out');
  assert.equal(path(), '/sign-in/');
  await page.getByLabel('Password').fill(password);
  await submit('Submit');
  assert.match(await page.content(), /not authorized/);
  await page.goto(base + '/sign-in/');
  await page.getByLabel('Password').fill(newPassword);
  await submit('Submit');
  assert.equal(path(), '/admin/network/list/');

  // No secret reached the log besides the one initial password line.
  const lines = log().split('\n');
  assert.equal(lines.filter((l) => l.includes(password)).length, 1);
  assert.equal(lines.filter((l) => l.includes(apiKey)).length, 0);
  assert.deepEqual(refused, []);
  console.log('console test passed; screenshots in ' + shots);
} catch (e) {
  failed = true;
  console.error(e);
  console.error('--- hub log ---\n' + log());
} finally {
  await browser.close();
  hub.kill('SIGKILL');
  rmSync(root, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
