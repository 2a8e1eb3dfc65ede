// A peer's enrollment in headless Chromium against a real hub process: on
// the peer's page, "Enrollment file" downloads the file (as an
// attachment, never kept in a cache), and the page shows the same bytes
// as a QR code. The code is taken as the browser draws it (a screenshot
// of the element) and decoded by a real decoder (zbarimg): it gives
// exactly the downloaded bytes, and the API key in them fetches the
// network's state. The peer's page is checked as in console.test.mjs
// (overflow, axe-core in both colour schemes, screenshots into
// $HUB_SCREENSHOTS/enrollment).
//
//   HUB_BIN=path/to/hub node enrollment.test.mjs
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { checker, launch, scriptedPage, signIn, startHub } from './support.mjs';

const { base, password, log, stop } = await startHub();
const browser = await launch();
const check = checker('enrollment');
const scratch = mkdtempSync(join(tmpdir(), 'hub-enrollment-'));

let failed = false;
try {
  const { context, page, problems } = await scriptedPage(browser, base);
  await signIn(page, base, password);
  const csrf = async () => page.locator('input[name=CSRF]').first().getAttribute('value');
  await page.goto(base + '/admin/network/create/');
  const made = await page.request.post(base + '/admin/network/create/', {
    form: { CSRF: await csrf(), Name: 'home', Network: '10.77.1.0' }, maxRedirects: 0,
  });
  assert.equal(made.status(), 303);
  const networkID = made.headers().location.split('=')[1];
  const peer = await page.request.post(base + '/admin/peer/create/', {
    form: { CSRF: await csrf(), NetworkID: networkID, IP: '7', Name: 'laptop.home', PublicIP: '', Port: '51820' },
    maxRedirects: 0,
  });
  assert.equal(peer.status(), 303);
  const peerView = base + peer.headers().location;
  await page.goto(peerView);
  const apiKey = (await page.locator('details p').textContent()).trim();

  // The download: the file as an attachment, with its bytes as documented.
  const link = page.getByRole('link', { name: 'Enrollment file', exact: true });
  const [download] = await Promise.all([page.waitForEvent('download'), link.click()]);
  assert.equal(download.suggestedFilename(), 'enrollment-home-7.json');
  const file = readFileSync(await download.path());
  const expected = `{"format":"hub-enrollment/1","hub":"${base}","network":{"name":"home","address":"10.77.1.0/24"},` +
    `"peer":{"name":"laptop.home","address":"10.77.1.7"},"apiKey":"${apiKey}"}`;
  assert.equal(file.toString('utf8'), expected);
  const answer = await page.request.get(base + (await link.getAttribute('href')));
  assert.equal(answer.headers()['content-type'], 'application/json');
  assert.equal(answer.headers()['content-disposition'], 'attachment; filename="enrollment-home-7.json"');
  assert.equal(answer.headers()['cache-control'], 'no-store');
  assert.deepEqual(Buffer.from(await answer.body()), file);

  // The QR code as drawn, decoded: the same bytes.
  const code = page.getByRole('img', { name: 'QR code of the enrollment file' });
  await code.waitFor();
  assert.ok(await code.evaluate((img) => img.complete && img.naturalWidth > 0));
  const shot = join(scratch, 'code.png');
  await code.screenshot({ path: shot });
  // zbarimg's complaints about a missing D-Bus are its own: kept off the output.
  const decoded = execFileSync('zbarimg', ['--raw', '-q', '-Sbinary', shot], { timeout: 30000, stdio: ['ignore', 'pipe', 'pipe'] });
  assert.deepEqual(decoded, file);
  await check(page, 'peer-view-enrollment');

  // The key in the file fetches the state.
  const enrollment = JSON.parse(file);
  const state = await fetch(enrollment.hub + '/peer/fetch-state/', {
    headers: { Authorization: 'Basic ' + Buffer.from('peer:' + enrollment.apiKey).toString('base64') },
  });
  assert.equal(state.status, 200);
  assert.deepEqual(problems, []);
  await context.close();

  // Signed out, neither the file nor the code is given.
  const stranger = await browser.newContext();
  for (const what of ['enrollment', 'enrollment-code']) {
    const r = await stranger.request.get(`${base}/admin/peer/${what}/?NetworkID=${networkID}&PeerIP=7`, { maxRedirects: 0 });
    assert.equal(r.status(), 303, what);
    assert.ok(!(await r.text()).includes(apiKey), what);
  }
  await stranger.close();
  console.log(`enrollment test passed: ${file.length} bytes, decoded from the QR code as drawn; screenshots in ${check.dir}`);
} catch (e) {
  failed = true;
  console.error(e);
  console.error('--- hub log (end) ---\n' + log().slice(-4000));
} finally {
  await browser.close();
  stop();
  rmSync(scratch, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
