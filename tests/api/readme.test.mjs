// The examples of the README's "Peer API" section, run as they stand
// against a real hub that holds what the section says (a network home
// with the peers laptop and relay), with HUB and KEY set as it says.
//
// Every ```console block of the section is a session: a line starting
// with "$ " is a command (a line ending in a backslash goes on in the
// next), the lines up to the next command are what it prints, and "..."
// there stands for any text. All commands of the section run in order in
// one bash, each must end with status 0 and print what the README shows.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { startHub, repo } from './hub.mjs';

const KEY = 'LAPTOPKEY2345672345672345672345A';
const fixture = {
  Networks: [{ NetworkID: 1, Name: 'home', Network: '10.1.2.0' }],
  Peers: [
    { NetworkID: 1, PeerIP: 1, Version: 1, APIKey: KEY, Name: 'laptop', PublicIP: '', Port: 51820, Relay: false,
      PubKey: '', PubSignKey: '' },
    { NetworkID: 1, PeerIP: 2, Version: 2, APIKey: 'RELAYKEY23456723456723456723456B', Name: 'relay',
      PublicIP: '192.0.2.10', Port: 51820, Relay: true, PubKey: Buffer.from('relay key').toString('base64'),
      PubSignKey: '' },
  ],
};

// The sessions of the section headed title: [{ command, expected }].
function examples(markdown, title) {
  const start = markdown.indexOf(`\n## ${title}\n`);
  assert.ok(start >= 0, `README.md has no section "${title}"`);
  const end = markdown.indexOf('\n## ', start + 1);
  const section = markdown.slice(start, end < 0 ? undefined : end);
  const steps = [];
  for (const [, block] of section.matchAll(/^```console\n([\s\S]*?)^```$/gm)) {
    const lines = block.split('\n').slice(0, -1);
    for (let i = 0; i < lines.length;) {
      assert.ok(lines[i].startsWith('$ '), `output before any command: ${lines[i]}`);
      let command = lines[i++].slice(2);
      while (command.endsWith('\\')) command = `${command.slice(0, -1)}\n${lines[i++]}`;
      const out = [];
      while (i < lines.length && !lines[i].startsWith('$ ')) out.push(lines[i++]);
      steps.push({ command, expected: out.length ? `${out.join('\n')}\n` : '' });
    }
  }
  return steps;
}

// The expected text as a pattern: "..." stands for any text.
const pattern = (expected) =>
  new RegExp(`^${expected.split('...').map((p) => p.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')).join('[\\s\\S]*')}$`);

let hub;
after(async () => { await hub?.stop(); });

test('the Peer API examples of the README run as written', async () => {
  const steps = examples(readFileSync(join(repo, 'README.md'), 'utf8'), 'Peer API');
  assert.ok(steps.some((s) => s.command.includes('/peer/init/')) && steps.some((s) => s.command.includes('/peer/fetch-state/')),
    'the section shows no registration or no fetch');
  hub = await startHub(fixture);
  // After each command: a NUL, the step's number and status, a NUL.
  const script = steps.map((s, i) => `${s.command}\nprintf '\\0%s %s\\0' ${i} $?\n`).join('');
  const cwd = mkdtempSync(join(tmpdir(), 'hub-readme-'));
  const ran = spawnSync('bash', ['--noprofile', '--norc', '-c', script], {
    cwd, encoding: 'utf8', timeout: 60000,
    env: { PATH: process.env.PATH, HOME: cwd, LANG: 'C.UTF-8', HUB: hub.url, KEY },
  });
  rmSync(cwd, { recursive: true, force: true });
  assert.equal(ran.error, undefined);
  assert.equal(ran.stderr, '');
  const parts = ran.stdout.split('\0');
  for (const [i, step] of steps.entries()) {
    const out = parts[2 * i];
    assert.equal(parts[2 * i + 1], `${i} 0`, `$ ${step.command}\nended with ${parts[2 * i + 1]}, printing:\n${out}`);
    assert.match(out, pattern(step.expected), `$ ${step.command}\nprinted:\n${out}`);
  }
  assert.equal(parts.length, 2 * steps.length + 1);
});
