// The page served at "/": the task list, live over the WebSocket, with
// add, pause, resume and remove. Plain HTML, CSS and JavaScript, shipped
// inside the program so nothing is fetched at build or run time.
#include <cstring>
#include <string>

#include "rpc/rpc_server.h"

namespace pellago::rpc {
namespace {

// page.js finds the form and the empty tbody by their ids (state, add, secret, uri, torrent,
// tasks), so renaming one here breaks the script.
constexpr const char* kIndex = R"PAGE(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Pellago</title>
<meta name="viewport" content="width=device-width, initial-scale=1">
<link rel="stylesheet" href="/page.css"></head>
<body>
<header><h1>Pellago</h1><span id="state">connecting…</span></header>
<form id="add"><input id="secret" type="password" placeholder="secret" autocomplete="off">
<input id="uri" placeholder="URL or magnet link" size="50"><button>Add</button>
<label class="file">.torrent <input id="torrent" type="file" accept=".torrent"></label></form>
<table><thead><tr><th>Name</th><th>Progress</th><th>Speed</th><th>State</th><th></th></tr></thead>
<tbody id="tasks"></tbody></table>
<script src="/page.js"></script></body></html>
)PAGE";

// Served at /page.css and loaded through the link element in kIndex.
constexpr const char* kStyle = R"PAGE(body{font:14px sans-serif;margin:1em;color:#222}
header{display:flex;gap:1em;align-items:baseline}h1{font-size:1.3em;margin:0}
#state{color:#666}form{margin:1em 0;display:flex;gap:.5em;flex-wrap:wrap}
table{border-collapse:collapse;width:100%}th,td{text-align:left;padding:.3em .6em;border-bottom:1px solid #ddd}
progress{width:12em}button{cursor:pointer}.file{color:#444}
)PAGE";

// Talks JSON-RPC over one WebSocket to /jsonrpc. call() gives each request a string id from a
// counter and keeps its resolve and reject in waiting until the matching reply arrives; a message
// with a method and no pending id triggers refresh(). A set secret is prepended to params as
// "token:" plus the secret. refresh() loads the active tasks plus up to 1000 waiting and 1000
// stopped ones, and runs every second while readyState is 1; a closed socket reconnects after 2 s.
// human(1536) gives "1.5 KiB".
constexpr const char* kScript = R"PAGE('use strict';
const rows = document.getElementById('tasks');
const state = document.getElementById('state');
const secret = document.getElementById('secret');
secret.value = sessionStorage.getItem('secret') || '';
secret.onchange = () => sessionStorage.setItem('secret', secret.value);
let socket = null, nextId = 1;
const waiting = new Map();
function call(method, ...params) {
  if (secret.value) params.unshift('token:' + secret.value);
  return new Promise((resolve, reject) => {
    const id = String(nextId++);
    waiting.set(id, {resolve, reject});
    socket.send(JSON.stringify({jsonrpc: '2.0', id, method: 'aria2.' + method, params}));
  });
}
function human(n) {
  n = Number(n); const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB']; let i = 0;
  while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
  return (i ? n.toFixed(1) : n) + ' ' + units[i];
}
function nameOf(t) {
  const f = t.files && t.files[0];
  if (f && f.path) return f.path.split('/').pop();
  return f && f.uris && f.uris[0] ? f.uris[0].uri : t.gid;
}
function button(text, action) {
  const b = document.createElement('button'); b.textContent = text;
  b.onclick = () => action().then(refresh, e => alert(e.message)); return b;
}
function draw(tasks) {
  rows.replaceChildren(...tasks.map(t => {
    const tr = document.createElement('tr'); tr.dataset.gid = t.gid; tr.dataset.status = t.status;
    const total = Number(t.totalLength), done = Number(t.completedLength);
    const p = document.createElement('progress'); p.max = total || 1; p.value = total ? done : 0;
    const cells = [nameOf(t), p, human(t.downloadSpeed) + '/s', t.status];
    for (const c of cells) { const td = document.createElement('td'); td.append(c); tr.append(td); }
    const actions = document.createElement('td');
    if (t.status === 'active' || t.status === 'waiting') actions.append(button('Pause', () => call('pause', t.gid)));
    if (t.status === 'paused') actions.append(button('Resume', () => call('unpause', t.gid)));
    if (t.status !== 'removed') actions.append(button('Remove', () => call('remove', t.gid)));
    tr.append(actions); return tr;
  }));
}
const keys = ['gid', 'status', 'totalLength', 'completedLength', 'downloadSpeed', 'files'];
async function refresh() {
  try {
    const [a, w, s] = await Promise.all([call('tellActive', keys), call('tellWaiting', 0, 1000, keys),
                                         call('tellStopped', 0, 1000, keys)]);
    draw(a.concat(w, s)); state.textContent = 'connected';
  } catch (e) { state.textContent = e.message; }
}
function connect() {
  socket = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/jsonrpc');
  socket.onopen = refresh;
  socket.onmessage = e => {
    const m = JSON.parse(e.data);
    if (m.id !== undefined && waiting.has(m.id)) {
      const w = waiting.get(m.id); waiting.delete(m.id);
      if (m.error) w.reject(new Error(m.error.message)); else w.resolve(m.result);
    } else if (m.method) refresh();
  };
  socket.onclose = () => { state.textContent = 'disconnected'; setTimeout(connect, 2000); };
}
document.getElementById('add').onsubmit = e => {
  e.preventDefault(); const uri = document.getElementById('uri');
  if (uri.value) call('addUri', [uri.value]).then(() => { uri.value = ''; refresh(); }, e => alert(e.message));
};
document.getElementById('torrent').onchange = e => {
  const file = e.target.files[0]; if (!file) return;
  const reader = new FileReader();
  reader.onload = () => call('addTorrent', reader.result.split(',')[1]).then(refresh, e => alert(e.message));
  reader.readAsDataURL(file);
};
setInterval(() => { if (socket && socket.readyState === 1) refresh(); }, 1000);
connect();
)PAGE";

}  // namespace

// Paths are matched exactly: "/" and "/index.html" both give the page, and any other path returns
// null with contentType untouched. Serve strips the query string before calling.
const char* WebPageFor(const std::string& path, const char** contentType) {
    if (path == "/" || path == "/index.html") return *contentType = "text/html; charset=utf-8", kIndex;
    if (path == "/page.css") return *contentType = "text/css; charset=utf-8", kStyle;
    if (path == "/page.js") return *contentType = "text/javascript; charset=utf-8", kScript;
    return nullptr;
}

}  // namespace pellago::rpc
