// Drives the admin console in headless Chromium against a real hub process.
//
// With script, as an operator clicks through it: sign in, create a network
// and peers, edit, register a peer through the peer API and watch its
// status (in the peers table, with whole addresses and fingerprints that
// copy their digest), copy and replace its API key (the page then says so
// and shows the new key), delete in place, change the password, sign out
// and in again while a stranger floods the sign-in page (h2load), and once
// more after the flood. Mistakes (a wrong password, a bad name, a taken
// address) are shown next to their form with everything typed kept. The
// pages carry the console's Content-Security-Policy here, so the script
// and styles are checked under it.
//
// Without script, the same mistakes give today's plain-text answers and the
// confirmation pages still work.
//
// Every page is checked at 1280×900 and 390×844 (and for overflow at 320
// too): no horizontal overflow, no table cell broken inside a word or a
// number, no axe-core violation in the light and the dark colour scheme,
// and screenshots of each (both sizes, both schemes) into
// $HUB_SCREENSHOTS/console, by default build/browser-screenshots/console.
// lists.test.mjs does the same for the lists of a large hub.
//
//   HUB_BIN=path/to/hub node console.test.mjs
import { spawn, execFileSync } from 'node:child_process';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import {
  SIZES, cells, checker, digest, fingerprint, launch, scriptedPage, startHub, visibleTables,
} from './support.mjs';

const { base, root, password, log, stop } = await startHub();
const browser = await launch();
const check = checker('console');

let failed = false;
try {
  // ---- With script, under the console's policy ----
  const { context, page, problems } = await scriptedPage(browser, base);

  const path = () => new URL(page.url()).pathname + new URL(page.url()).search;
  const submit = (label) => Promise.all([page.waitForNavigation(), page.getByRole('button', { name: label, exact: true }).click()]);
  const follow = (text) => Promise.all([page.waitForNavigation(), page.getByRole('link', { name: text, exact: true }).click()]);
  // Submits a form that is refused and gives the message shown next to it.
  const refused = async (label) => {
    const before = path();
    const box = page.locator('.form-error[role=alert]');
    await page.getByRole('button', { name: label, exact: true }).click();
    await box.filter({ hasText: /\S/ }).waitFor();
    assert.equal(path(), before);
    return (await box.innerText()).split('\n').slice(1).join('\n').trim();
  };
  const status = async () => Object.fromEntries(await page.locator('dl.peer-status > div').evaluateAll(
    (divs) => divs.map((d) => [d.querySelector('dt').textContent, d.querySelector('dd').textContent])));
  const statusRows = async () => page.locator('table.peer-status tbody tr').evaluateAll(
    (rows) => rows.map((r) => [...r.cells].map((c) => c.innerText.replace(/\s+/g, ' ').trim())));
  const apiKeyNow = async () => (await page.locator('details p').textContent()).trim();
  const peerAPI = (key, what, init = {}) => fetch(base + what, {
    ...init, headers: { Authorization: 'Basic ' + Buffer.from('peer:' + key).toString('base64'), ...init.headers },
  });

  // Sign in: a wrong password first, shown in place.
  await page.goto(base + '/');
  assert.equal(path(), '/sign-in/');
  // The policy holds: an inline style is refused.
  assert.equal(await page.evaluate(() => {
    const probe = document.createElement('style');
    probe.textContent = 'body { --probe: 1 }';
    document.head.append(probe);
    const value = getComputedStyle(document.body).getPropertyValue('--probe');
    probe.remove();
    return value;
  }), '');
  assert.equal(problems.length, 1);
  assert.match(problems.pop(), /Content Security Policy/);
  assert.equal(await page.locator('nav a').count(), 0);
  await check(page, 'sign-in');
  await page.getByLabel('Password').fill('wrong password');
  assert.equal(await refused('Submit'), 'not authorized');
  assert.equal(await page.getByLabel('Password').inputValue(), 'wrong password');
  await check(page, 'sign-in-error');
  await page.getByLabel('Password').fill(password);
  await submit('Submit');
  assert.equal(path(), '/admin/network/list/');
  assert.ok(await page.getByText('No networks.').isVisible());
  assert.deepEqual(await page.locator('nav a').allTextContents(), ['Home', 'Sign out']);
  await check(page, 'network-list-empty');

  // Create a network: a bad name first.
  await follow('Create');
  await check(page, 'network-create');
  await page.getByLabel('Name').fill('Bad Name');
  await page.getByLabel('Network /24').fill('10.51.50.0');
  assert.equal(await refused('Save'), 'invalid network name');
  assert.equal(await page.getByLabel('Name').inputValue(), 'Bad Name');
  assert.equal(await page.getByLabel('Network /24').inputValue(), '10.51.50.0');
  await check(page, 'network-create-error');
  await page.getByLabel('Name').fill('lab1');
  await submit('Save');
  assert.match(path(), /^\/admin\/network\/view\/\?NetworkID=\d+$/);
  const networkView = path();
  const networkID = networkView.split('=')[1];
  assert.ok(await page.getByText('10.51.50.0/24').isVisible());
  assert.ok(await page.getByText('No peers.').isVisible());
  await check(page, 'network-view-empty');

  // Its Delete asks in place; Cancel puts the page back.
  const deleteNetwork = page.locator('form.confirm[data-confirm-for^="/admin/network/delete/"]');
  assert.equal(await deleteNetwork.isVisible(), false);
  await page.getByRole('link', { name: 'Delete', exact: true }).click();
  assert.equal(await deleteNetwork.isVisible(), true);
  assert.equal(path(), networkView);
  await check(page, 'network-view-confirm-delete');
  await deleteNetwork.getByRole('link', { name: 'Cancel' }).click();
  assert.equal(await deleteNetwork.isVisible(), false);
  assert.equal(path(), networkView);
  await page.getByRole('link', { name: 'Delete', exact: true }).click();
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Delete network');
  await page.keyboard.press('Escape');
  assert.equal(await deleteNetwork.isVisible(), false);
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Delete');

  // Create a peer; it has not registered, nor been heard from.
  await follow('Create');
  assert.equal(await page.getByLabel('Port').inputValue(), '456');
  await check(page, 'peer-create');
  await page.getByLabel('IP', { exact: true }).fill('7');
  await page.getByLabel('Name').fill('alpha');
  await page.getByLabel('Public IP').fill('192.0.2.10');
  await page.getByLabel('Port').fill('51820');
  await page.getByLabel('Relay').check();
  await submit('Save');
  assert.match(path(), /^\/admin\/peer\/view\/\?NetworkID=\d+&PeerIP=7$/);
  const peerView = path();
  assert.equal(await page.locator('h3').first().textContent(), 'alpha');
  let s = await status();
  assert.equal(s.Registered, 'no');
  assert.equal(s['Last seen'], 'never');
  assert.match(s.Changed, /^\d+ s ago \(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC\)$/);
  assert.equal(s['Encryption key'], undefined);

  // Its API key, from the closed disclosure and from the copy button.
  const key = page.locator('details p');
  assert.equal(await key.isVisible(), false);
  await page.locator('summary').click();
  const apiKey = await apiKeyNow();
  assert.match(apiKey, /^[A-Z2-7]{32}$/);
  await page.getByRole('button', { name: 'Copy API key' }).click();
  await page.getByRole('status').filter({ hasText: 'Copied.' }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), apiKey);
  await check(page, 'peer-view');

  // A second peer at the same address is refused in place, with what was typed kept.
  await page.goto(base + `/admin/peer/create/?NetworkID=${networkID}`);
  await page.getByLabel('IP', { exact: true }).fill('7');
  await page.getByLabel('Name').fill('beta');
  await page.getByLabel('Public IP').fill('2001:db8::1');
  await page.getByLabel('Port').fill('51999');
  assert.equal(await refused('Save'), 'UNIQUE constraint failed: peers.NetworkID, peers.PeerIP');
  assert.deepEqual([await page.getByLabel('IP', { exact: true }).inputValue(), await page.getByLabel('Name').inputValue(),
                    await page.getByLabel('Public IP').inputValue(), await page.getByLabel('Port').inputValue(),
                    await page.getByLabel('Relay').isChecked()],
                   ['7', 'beta', '2001:db8::1', '51999', false]);
  await check(page, 'peer-create-error');
  await page.getByLabel('IP', { exact: true }).fill('8');
  await submit('Save');
  assert.match(path(), /PeerIP=8$/);
  const betaView = path();

  // Edit the first peer: a bad name is refused in place, then a good edit.
  await page.goto(base + peerView);
  await follow('Edit');
  assert.equal(await page.getByLabel('Peer IP').isDisabled(), true);
  assert.equal(await page.getByLabel('Public IP').inputValue(), '192.0.2.10');
  assert.equal(await page.getByLabel('Relay').isChecked(), true);
  await check(page, 'peer-edit');
  await page.getByLabel('Name').fill('Alpha 2');
  await page.getByLabel('Port').fill('51821');
  assert.equal(await refused('Save'), 'invalid peer name');
  assert.equal(await page.getByLabel('Name').inputValue(), 'Alpha 2');
  assert.equal(await page.getByLabel('Port').inputValue(), '51821');
  await check(page, 'peer-edit-error');
  await page.getByLabel('Name').fill('alpha2');
  await submit('Save');
  assert.equal(await page.locator('h3').first().textContent(), 'alpha2');
  assert.ok(await page.getByRole('cell', { name: '51821' }).isVisible());
  const editedChange = (await status()).Changed;

  // The peer registers with its key through the peer API, then fetches.
  const encKey = Buffer.alloc(32, 1), signKey = Buffer.alloc(32, 2);
  const init = await peerAPI(apiKey, '/peer/init/', {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ EncPubKey: encKey.toString('base64'), PubSignKey: signKey.toString('base64') }),
  });
  assert.equal(init.status, 200);
  const resp = JSON.parse(await init.text());
  assert.equal(resp.PeerIP, 7);
  assert.equal(resp.Network, 'CjMyAA==');
  assert.equal(resp.NetworkState.Peers.length, 256);
  assert.equal(resp.NetworkState.Peers[7].Name, 'alpha2');
  assert.equal(resp.NetworkState.Peers[7].PubKey, encKey.toString('base64'));
  assert.equal(resp.NetworkState.Peers[7].PublicIP, 'wAACCg==');
  assert.equal(resp.NetworkState.Peers[7].Relay, true);
  assert.equal((await peerAPI(apiKey, '/peer/fetch-state/')).status, 200);
  await page.reload();
  s = await status();
  assert.equal(s.Registered, 'yes');
  assert.equal(s['Encryption key'], fingerprint(encKey));
  assert.equal(s['Signing key'], fingerprint(signKey));
  assert.match(s['Last seen'], /^\d+ s ago \(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC\)$/);
  assert.match(s.Changed, /^\d+ s ago \(/);
  assert.ok(s.Changed.split('(')[1] >= editedChange.split('(')[1]);

  // The second peer only fetches: heard from, but not registered.
  const betaKey = await (async () => {
    await page.goto(base + betaView);
    return apiKeyNow();
  })();
  assert.equal((await peerAPI(betaKey, '/peer/fetch-state/')).status, 200);

  // The network view lists both in one table, their status as its last
  // columns, with whole addresses; the page's status table is hidden, and
  // still there for readers without script.
  await page.goto(base + networkView);
  assert.deepEqual(await visibleTables(page), [
    ['Network', '10.51.50.0/24'],
    ['Address', 'Name', 'Public IP', 'Port', 'Relay', 'Registered', 'Last seen', 'Changed'],
  ]);
  const merged = await cells(page, 'table.peer-list tbody tr');
  assert.deepEqual(merged.map((r) => r.slice(0, 6)), [
    ['10.51.50.7', 'alpha2', '192.0.2.10', '51821', 'yes', `yes enc ${fingerprint(encKey)} sign ${fingerprint(signKey)}`],
    ['10.51.50.8', 'beta', '2001:db8::1', '51999', 'no', 'no'],
  ]);
  for (const r of merged) assert.ok(r.slice(6).every((t) => /^\d+ s ago$/.test(t)), r.join(' | '));
  assert.equal(await page.locator('table.peer-status').isVisible(), false);
  assert.equal(await page.getByRole('heading', { name: 'Status' }).isVisible(), false);
  // A fingerprint shows its whole digest as a tooltip and copies it.
  const encButton = page.getByRole('button', { name: `${fingerprint(encKey)}, copy the encryption key fingerprint` });
  assert.equal(await encButton.getAttribute('title'), `SHA-256 ${digest(encKey)} (click to copy)`);
  await encButton.click();
  await page.locator('#copy-notice').filter({ hasText: digest(encKey) }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), digest(encKey));
  const rows = await statusRows();
  assert.equal(rows.length, 2);
  assert.equal(rows[0][0], '7 alpha2');
  assert.equal(rows[0][1], `yes enc ${fingerprint(encKey)} sign ${fingerprint(signKey)}`);
  assert.match(rows[0][2], /^\d+ s ago$/);
  assert.deepEqual(rows[1].slice(0, 2), ['8 beta', 'no']);
  assert.match(rows[1][2], /^\d+ s ago$/);
  assert.match(rows[1][3], /^\d+ s ago$/);
  await check(page, 'network-view');
  const hosts = await page.request.get(base + networkView.replace('/view/', '/hosts/'));
  assert.equal(await hosts.text(), '10.51.50.7 alpha2\n10.51.50.8 beta\n');
  assert.match(hosts.headers()['content-type'], /^text\/plain; charset=utf-8$/);

  // The network cannot be deleted while it has peers: no confirmation in place then.
  assert.equal(await deleteNetwork.count(), 0);
  await follow('Delete');
  assert.ok(await page.getByText('You must first delete all peers.').isVisible());
  assert.equal(await page.getByRole('button', { name: 'Delete' }).count(), 0);
  await check(page, 'network-delete-refused');

  // A new API key, confirmed in place: the old key stops, the new one works.
  await page.goto(base + peerView);
  const rotate = page.locator('form.confirm[data-confirm-for^="/admin/peer/rotate-key/"]');
  assert.equal(await rotate.isVisible(), false);
  await page.getByRole('link', { name: 'New API key' }).click();
  assert.equal(await rotate.isVisible(), true);
  await check(page, 'peer-view-confirm-rotate');
  await Promise.all([page.waitForNavigation(), rotate.getByRole('button', { name: 'New API key' }).click()]);
  assert.equal(path(), peerView);
  const newKey = await apiKeyNow();
  assert.match(newKey, /^[A-Z2-7]{32}$/);
  assert.notEqual(newKey, apiKey);
  assert.equal((await peerAPI(apiKey, '/peer/fetch-state/')).status, 401);
  assert.equal((await peerAPI(newKey, '/peer/fetch-state/')).status, 200);
  assert.equal((await status()).Registered, 'yes');
  // The page says it worked, with the new key and its copy button, and has
  // the focus; once only.
  const rotatedBox = page.locator('.form-success[role=status]');
  const saysRotated = async (key) => {
    assert.equal(await rotatedBox.isVisible(), true);
    assert.match((await rotatedBox.innerText()).replace(/\s+/g, ' '), /^A new API key was made\. The old key no longer works/);
    assert.equal(await rotatedBox.locator('code').textContent(), key);
    assert.equal(await page.evaluate(() => document.activeElement.className), 'form-success');
    await rotatedBox.getByRole('button', { name: 'Copy API key' }).click();
    await rotatedBox.getByRole('status').filter({ hasText: 'Copied.' }).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), key);
  };
  await saysRotated(newKey);
  await check(page, 'peer-view-rotated');
  await page.reload();
  assert.equal(await rotatedBox.count(), 0);

  // The confirmation page that browsers without script get, sent with script.
  await page.goto(base + peerView.replace('/view/', '/rotate-key/'));
  assert.equal(await page.getByRole('link', { name: 'New API key' }).count(), 0);
  await check(page, 'peer-rotate-key');
  await submit('New API key');
  assert.equal(path(), peerView);
  const thirdKey = await apiKeyNow();
  assert.notEqual(thirdKey, newKey);
  await saysRotated(thirdKey);
  assert.equal((await peerAPI(newKey, '/peer/fetch-state/')).status, 401);
  assert.equal((await peerAPI(thirdKey, '/peer/fetch-state/')).status, 200);

  // Delete the first peer in place, the second through its delete page.
  const deletePeer = page.locator('form.confirm[data-confirm-for^="/admin/peer/delete/"]');
  await page.getByRole('link', { name: 'Delete', exact: true }).click();
  assert.equal(await deletePeer.isVisible(), true);
  await check(page, 'peer-view-confirm-delete');
  await Promise.all([page.waitForNavigation(), deletePeer.getByRole('button', { name: 'Delete peer' }).click()]);
  assert.equal(path(), networkView);
  assert.equal((await peerAPI(thirdKey, '/peer/fetch-state/')).status, 401);
  // (With script, the view's Delete link asks in place; the page is for browsers without.)
  await page.goto(base + betaView.replace('/view/', '/delete/'));
  assert.equal(await page.locator('h3').first().textContent(), 'Delete beta');
  await check(page, 'peer-delete');
  await submit('Delete');
  assert.equal(path(), networkView);
  assert.ok(await page.getByText('No peers.').isVisible());

  // The network's delete page, then its Delete in place.
  await page.goto(base + networkView.replace('/view/', '/delete/'));
  await check(page, 'network-delete');
  await page.goto(base + networkView);
  await page.getByRole('link', { name: 'Delete', exact: true }).click();
  await Promise.all([page.waitForNavigation(), deleteNetwork.getByRole('button', { name: 'Delete network' }).click()]);
  assert.equal(path(), '/admin/network/list/');
  assert.ok(await page.getByText('No networks.').isVisible());

  // A list with networks.
  for (const [name, address] of [['lab2', '10.51.51.0'], ['lab3', '192.168.7.0']]) {
    await page.goto(base + '/admin/network/create/');
    await page.getByLabel('Name').fill(name);
    await page.getByLabel('Network /24').fill(address);
    await submit('Save');
  }
  await page.goto(base + '/admin/network/list/');
  await check(page, 'network-list');

  // Change the password: mistakes are shown in place first.
  const newPassword = 'correct horse battery staple';
  await follow('Password');
  await check(page, 'password-edit');
  await page.getByLabel('Current Password').fill('not the password');
  await page.getByLabel('New Password', { exact: true }).fill(newPassword);
  await page.getByLabel('Repeat New Password').fill(newPassword + '!');
  assert.equal(await refused('Save'), "passwords don't match");
  await page.getByLabel('Repeat New Password').fill(newPassword);
  assert.equal(await refused('Save'), 'bcrypt: hashed password is not the hash of the given password');
  assert.deepEqual([await page.getByLabel('Current Password').inputValue(),
                    await page.getByLabel('New Password', { exact: true }).inputValue(),
                    await page.getByLabel('Repeat New Password').inputValue()],
                   ['not the password', newPassword, newPassword]);
  await check(page, 'password-edit-error');
  await page.getByLabel('Current Password').fill(password);
  await submit('Save');
  assert.equal(path(), '/admin/network/list/');

  // Sign out, then sign in with the new password after the old one is
  // refused, while a stranger floods the sign-in page with cookieless
  // requests (each of them a new session), and once more after the flood.
  await follow('Sign out');
  await check(page, 'sign-out');
  await submit('Sign Out');
  assert.equal(path(), '/sign-in/');
  const flood = spawn('h2load', ['--h1', '-D', '4', '-c', '20', '-t', '2', base + '/sign-in/'],
                      { stdio: ['ignore', 'pipe', 'pipe'] });
  let floodOut = '';
  flood.stdout.on('data', (d) => { floodOut += d; });
  const flooded = new Promise((resolve) => flood.on('exit', resolve));
  await new Promise((r) => setTimeout(r, 500));
  await page.getByLabel('Password').fill(password);
  assert.equal(await refused('Submit'), 'not authorized');
  await page.getByLabel('Password').fill(newPassword);
  await submit('Submit');
  assert.equal(path(), '/admin/network/list/');
  assert.equal(flood.exitCode, null, 'the flood was over before the sign-in');
  assert.equal(await flooded, 0, floodOut);
  const [, done, ok] = floodOut.match(/requests: \d+ total, \d+ started, (\d+) done, (\d+) succeeded/);
  assert.ok(Number(done) > 1000 && done === ok, floodOut);
  await follow('Sign out');
  await submit('Sign Out');
  await page.getByLabel('Password').fill(newPassword);
  await submit('Submit');
  assert.equal(path(), '/admin/network/list/');
  // The flood stored nothing: the rows are this browser's sessions alone.
  const sessions = Number(execFileSync('sqlite3', [join(root, 'db.sqlite3'), 'SELECT count(*) FROM sessions']));
  assert.ok(sessions <= 3, `${sessions} sessions stored`);
  assert.deepEqual(problems, []);
  await context.close();

  // ---- Without script: today's answers ----
  const plain = await browser.newContext({ viewport: SIZES[0], javaScriptEnabled: false });
  const p2 = await plain.newPage();
  const at = () => new URL(p2.url()).pathname + new URL(p2.url()).search;
  // Clicks a button that posts its form; the answer's status and the page's text.
  const post = async (label) => {
    const [answer] = await Promise.all([p2.waitForNavigation(), p2.getByRole('button', { name: label, exact: true }).click()]);
    return { status: answer.status(), text: (await p2.locator('body').innerText()).trim() };
  };
  await p2.goto(base + '/sign-in/');
  await p2.getByLabel('Password').fill('wrong password');
  assert.deepEqual(await post('Submit'), { status: 500, text: 'not authorized' });
  assert.equal(at(), '/sign-in/');
  await p2.goto(base + '/sign-in/');
  await p2.getByLabel('Password').fill(newPassword);
  assert.equal((await post('Submit')).status, 200);
  assert.equal(at(), '/admin/network/list/');

  await p2.goto(base + '/admin/network/create/');
  await p2.getByLabel('Name').fill('Bad Name');
  await p2.getByLabel('Network /24').fill('10.51.52.0');
  assert.deepEqual(await post('Save'), { status: 500, text: 'invalid network name' });
  await p2.goto(base + '/admin/network/create/');
  await p2.getByLabel('Name').fill('lab4');
  await p2.getByLabel('Network /24').fill('10.51.52.0');
  await post('Save');
  const plainNetwork = at();
  const plainID = plainNetwork.split('=')[1];
  for (const [ip, name, want] of [['7', 'gamma', null], ['7', 'delta', 'UNIQUE constraint failed: peers.NetworkID, peers.PeerIP'],
                                  ['9', 'Bad Name', 'invalid peer name']]) {
    await p2.goto(base + `/admin/peer/create/?NetworkID=${plainID}`);
    await p2.getByLabel('IP', { exact: true }).fill(ip);
    await p2.getByLabel('Name').fill(name);
    const answer = await post('Save');
    if (want) assert.deepEqual(answer, { status: 500, text: want });
    else assert.match(at(), /PeerIP=7$/);
  }
  // The peer view without script: no copy button, no confirmation in place;
  // the links lead to the confirmation pages.
  await p2.goto(base + `/admin/peer/view/?NetworkID=${plainID}&PeerIP=7`);
  assert.equal(await p2.getByRole('button', { name: 'Copy API key' }).count(), 0);
  assert.equal(await p2.locator('form.confirm[data-confirm-for]').evaluateAll((fs) => fs.filter((f) => !f.hidden).length), 0);
  await p2.locator('summary').click();
  const plainKey = (await p2.locator('details p').textContent()).trim();
  await Promise.all([p2.waitForNavigation(), p2.getByRole('link', { name: 'New API key' }).click()]);
  assert.equal(at(), `/admin/peer/rotate-key/?NetworkID=${plainID}&PeerIP=7`);
  assert.equal((await post('New API key')).status, 200);
  assert.equal(at(), `/admin/peer/view/?NetworkID=${plainID}&PeerIP=7`);
  assert.equal((await peerAPI(plainKey, '/peer/fetch-state/')).status, 401);
  await Promise.all([p2.waitForNavigation(), p2.getByRole('link', { name: 'Delete', exact: true }).click()]);
  assert.equal(at(), `/admin/peer/delete/?NetworkID=${plainID}&PeerIP=7`);
  await post('Delete');
  assert.equal(at(), plainNetwork);
  await p2.goto(base + '/admin/password/edit/');
  await p2.getByLabel('Current Password').fill(newPassword);
  await p2.getByLabel('New Password', { exact: true }).fill('short');
  await p2.getByLabel('Repeat New Password').fill('short');
  assert.deepEqual(await post('Save'), { status: 500, text: 'password is too short' });
  await plain.close();

  // No secret reached the log besides the one initial password line.
  const lines = log().split('\n');
  assert.equal(lines.filter((l) => l.includes(password)).length, 1);
  for (const k of [apiKey, newKey, thirdKey, betaKey, plainKey]) assert.equal(lines.filter((l) => l.includes(k)).length, 0);
  console.log(`console test passed; ${check.checked.length} pages checked, screenshots in ${check.dir}`);
} catch (e) {
  failed = true;
  console.error(e);
  console.error('--- hub log ---\n' + log());
} finally {
  await browser.close();
  stop();
}
process.exit(failed ? 1 : 0);
