// A network's peers in one table. The page lists the peers, then their
// status (registered keys, last seen, changed) in a table of its own; with
// this script the status joins the peers table as columns and its own table
// is hidden. Each peer shows its whole address (10.1.2.7) and its relay flag
// as a word, and its key fingerprints copy their whole digest on click.
'use strict';

(() => {
  const { fingerprintButton, networkPrefix } = window.hubConsole;
  const headers = (table) => [...(table.tHead?.rows[0]?.cells || [])].map((c) => c.textContent);
  const peers = [...document.querySelectorAll('main table')]
    .find((t) => headers(t).join('|') === 'PeerIP|Name|Public IP|Port|Relay');
  const status = document.querySelector('main table.peer-status');
  if (!peers) return;

  const prefix = networkPrefix();
  const keys = new Map();
  for (const k of document.getElementById('peer-keys')?.content.querySelectorAll('[data-peer-ip]') || []) {
    keys.set(k.dataset.peerIp, k.dataset);
  }
  const statusRows = status ? [...status.tBodies[0].rows] : [];

  const cell = (content, sort) => {
    const td = document.createElement('td');
    td.append(...content);
    if (sort !== undefined) td.dataset.sort = sort;
    return td;
  };
  // The times the status cells hold, as numbers to sort by (never: none).
  const when = (td) => {
    const t = td?.querySelector('time');
    return t ? String(Date.parse(t.getAttribute('datetime'))) : '';
  };

  const head = peers.tHead.rows[0];
  head.cells[0].textContent = 'Address';
  for (const name of ['Registered', 'Last seen', 'Changed']) {
    const th = document.createElement('th');
    th.textContent = name;
    head.append(th);
  }

  [...peers.tBodies[0].rows].forEach((row, i) => {
    const [address, , , , relay] = row.cells;
    const ip = address.textContent.trim();
    address.dataset.sort = ip;
    if (prefix) address.querySelector('a').textContent = prefix + ip;
    relay.textContent = relay.textContent === 'T' ? 'yes' : 'no';
    // The status rows come in the same order; each begins with its PeerIP.
    const s = statusRows[i];
    const same = s && s.cells[0].textContent.split(' ')[0] === ip;
    const [registered, seen, changed] = same ? [...s.cells].slice(1).map((c) => c.cloneNode(true)) : [];
    const data = keys.get(ip) || {};
    if (registered) {
      for (const code of registered.querySelectorAll('code')) {
        const enc = code.parentElement.textContent.trim().startsWith('enc');
        code.replaceWith(fingerprintButton(code.textContent, enc ? data.enc : data.sign, enc ? 'encryption key' : 'signing key'));
      }
    }
    row.append(
      cell(registered ? registered.childNodes : [], registered ? String(registered.textContent.startsWith('yes')) : ''),
      cell(seen ? seen.childNodes : [], when(seen)),
      cell(changed ? changed.childNodes : [], when(changed)));
  });
  peers.classList.add('peer-list');
  if (status) {
    status.hidden = true;
    const heading = document.getElementById(status.getAttribute('aria-labelledby'));
    if (heading) heading.hidden = true;
  }
})();
