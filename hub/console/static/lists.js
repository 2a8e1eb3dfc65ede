// Find, sort and page the console's lists (the networks; a network's
// peers), in the browser over the rows the page already has:
//  - a filter box narrows the rows as one types (every word typed must be
//    in the row's name, address or public IP);
//  - each column's header sorts by it, and again the other way;
//  - 50 rows a page, with the count ("51–100 of 200") and Previous/Next;
//  - the filter, sort and page live in the address's fragment
//    (#q=lab&sort=name&order=desc&page=2), so that a reload, a link or an
//    address typed by hand shows the same rows;
//  - each cell carries its column's name, so that narrow windows show a
//    card per row, label beside value (console.css).
'use strict';

(() => {
  const PAGE = 50;
  const KINDS = [
    { head: 'Name|Network', one: 'network', many: 'networks', find: ['Name', 'Network'], hint: 'name or address' },
    { head: 'Address|Name|Public IP|Port|Relay|Registered|Last seen|Changed', one: 'peer', many: 'peers',
      find: ['Address', 'Name', 'Public IP'], hint: 'address, name or public IP' },
  ];
  const headers = (table) => [...(table.tHead?.rows[0]?.cells || [])].map((c) => c.textContent.trim());
  const slug = (text) => text.toLowerCase().replace(/\s+/g, '-');

  // A cell's value to sort by: its data-sort or its text; numbers and IPv4
  // addresses as numbers (before any text), and nothing as null (last, in
  // either order).
  function sortKey(td) {
    const text = (td.dataset.sort ?? td.textContent).trim();
    if (text === '') return null;
    if (/^\d+$/.test(text)) return Number(text);
    const v4 = text.match(/^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/);
    if (v4) return ((Number(v4[1]) * 256 + Number(v4[2])) * 256 + Number(v4[3])) * 256 + Number(v4[4]);
    return text;
  }

  function compare(a, b) {
    if (typeof a !== typeof b) return typeof a === 'number' ? -1 : 1;
    return a < b ? -1 : a > b ? 1 : 0;
  }

  let made = 0;
  function makeList(table, kind) {
    const n = ++made;
    const names = headers(table);
    const body = table.tBodies[0];
    const found = kind.find.map((name) => names.indexOf(name)).filter((i) => i >= 0);
    const rows = [...body.rows].map((row, index) => {
      [...row.cells].forEach((td, i) => { td.dataset.label = names[i]; });
      return {
        row, index,
        text: found.map((i) => row.cells[i]?.textContent.trim() || '').join(' ').toLowerCase(),
        keys: [...row.cells].map(sortKey),
      };
    });

    // ---- The controls ----
    const tools = document.createElement('div');
    tools.className = 'list-tools';
    const label = document.createElement('label');
    label.htmlFor = `list-filter-${n}`;
    label.textContent = `Filter ${kind.many}`;
    const input = document.createElement('input');
    input.type = 'search';
    input.id = label.htmlFor;
    input.autocomplete = 'off';
    input.spellcheck = false;
    input.placeholder = kind.hint;
    const count = document.createElement('p');
    count.className = 'list-count';
    count.id = `list-count-${n}`;
    count.setAttribute('role', 'status');
    input.setAttribute('aria-describedby', count.id);
    tools.append(label, input, count);

    const scroll = document.createElement('div');
    scroll.className = 'table-scroll';
    table.before(tools);
    table.before(scroll);
    scroll.append(table);
    table.classList.add('cards');

    const pager = document.createElement('nav');
    pager.className = 'pager';
    pager.setAttribute('aria-label', `Pages of ${kind.many}`);
    const button = (text, step) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'secondary';
      b.textContent = text;
      b.addEventListener('click', () => { state.page += step; update(); });
      return b;
    };
    const previous = button('Previous', -1);
    const where = document.createElement('span');
    const next = button('Next', 1);
    pager.append(previous, where, next);
    scroll.after(pager);

    const sorters = [...table.tHead.rows[0].cells].map((th, col) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'sort';
      b.append(...th.childNodes);
      th.append(b);
      b.addEventListener('click', () => {
        state.dir = state.col === col ? -state.dir : 1;
        state.col = col;
        state.page = 1;
        update();
      });
      return th;
    });

    // ---- The state, and the address's fragment ----
    const state = { q: '', col: 0, dir: 1, page: 1 };
    // A fragment that is no list's state (#main, say) leaves it as it is.
    function read() {
      const fragment = window.location.hash.slice(1);
      if (fragment && !fragment.includes('=')) return;
      const h = new URLSearchParams(fragment);
      state.q = h.get('q') || '';
      const col = names.map(slug).indexOf(h.get('sort'));
      state.col = col >= 0 ? col : 0;
      state.dir = h.get('order') === 'desc' ? -1 : 1;
      state.page = Math.max(1, parseInt(h.get('page'), 10) || 1);
      input.value = state.q;
    }
    function write() {
      const h = new URLSearchParams();
      if (state.q) h.set('q', state.q);
      if (state.col !== 0 || state.dir !== 1) h.set('sort', slug(names[state.col]));
      if (state.dir !== 1) h.set('order', 'desc');
      if (state.page > 1) h.set('page', state.page);
      const hash = h.toString().replace(/\+/g, '%20');
      const url = window.location.pathname + window.location.search + (hash ? '#' + hash : '');
      if (url !== window.location.pathname + window.location.search + window.location.hash) history.replaceState(null, '', url);
    }

    // ---- Showing the rows ----
    let order = null; // rows in the current sort, made again when it changes
    let orderOf = '';
    function sorted() {
      const of = `${state.col} ${state.dir}`;
      if (orderOf === of) return order;
      orderOf = of;
      // The first column ascending is the order the hub lists them in.
      if (state.col === 0 && state.dir === 1) return (order = rows);
      const c = state.col;
      return (order = rows.slice().sort((x, y) => {
        const a = x.keys[c];
        const b = y.keys[c];
        if (a === null || b === null) return (a === null) - (b === null) || x.index - y.index;
        return state.dir * compare(a, b) || x.index - y.index;
      }));
    }

    function update() {
      const terms = state.q.toLowerCase().split(/\s+/).filter(Boolean);
      const all = sorted();
      const matched = terms.length ? all.filter((r) => terms.every((t) => r.text.includes(t))) : all;
      const pages = Math.max(1, Math.ceil(matched.length / PAGE));
      state.page = Math.min(Math.max(1, state.page), pages);
      const first = (state.page - 1) * PAGE;
      const shown = matched.slice(first, first + PAGE);
      body.replaceChildren(...shown.map((r) => r.row));

      const range = `${first + 1}–${first + shown.length}`;
      if (!terms.length) count.textContent = `${range} of ${rows.length}`;
      else if (!matched.length) count.textContent = `No ${kind.one} matches “${state.q.trim()}” (${rows.length} in all).`;
      else count.textContent = `${range} of ${matched.length} matching “${state.q.trim()}” (${rows.length} in all)`;
      pager.hidden = pages === 1;
      where.textContent = `Page ${state.page} of ${pages}`;
      previous.disabled = state.page === 1;
      next.disabled = state.page === pages;
      sorters.forEach((th, col) => {
        if (col === state.col) th.setAttribute('aria-sort', state.dir === 1 ? 'ascending' : 'descending');
        else th.removeAttribute('aria-sort');
      });
      write();
    }

    input.addEventListener('input', () => {
      state.q = input.value;
      state.page = 1;
      update();
    });
    window.addEventListener('hashchange', () => { read(); update(); });
    read();
    update();
  }

  for (const table of document.querySelectorAll('main table')) {
    if (table.hidden || table.classList.contains('def-list') || !table.tBodies[0]) continue;
    const kind = KINDS.find((k) => k.head === headers(table).join('|'));
    if (kind) makeList(table, kind);
  }
})();
