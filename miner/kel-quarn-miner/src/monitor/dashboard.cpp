// The dashboard page, carried in the program: plain HTML, CSS and script with
// no external resource, polling /summary every 2 s.
#include "kel_quarn_miner/monitor/http_api.hpp"

namespace kel_quarn_miner::monitor {

// Built once as a function-local static and returned by reference, so the page stays valid for the
// program's life. Its script sends the token from sessionStorage as a bearer header, shows the
// token form on a 401 and reports network failures in the status line. Each reply redraws the
// header, the totals, the device and login tables, and a one-hour chart. The newest chart sample
// sits at the right edge: with history_step_s 60 there are 60 points, so 30 samples put sample 29
// at x = 70 + 650·60/60 = 720.
const std::string& dashboard_html() {
  static const std::string page = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>kel-quarn-miner</title>
<style>
  body { font: 14px/1.4 system-ui, sans-serif; margin: 0; background: #10141a; color: #d8dee9; }
  header { padding: 12px 20px; background: #1b222c; display: flex; gap: 24px; align-items: baseline; flex-wrap: wrap; }
  header h1 { font-size: 18px; margin: 0; color: #fff; }
  main { padding: 12px 20px; }
  section { margin-bottom: 20px; }
  h2 { font-size: 15px; margin: 8px 0; color: #9fb3c8; }
  table { border-collapse: collapse; width: 100%; }
  th, td { text-align: left; padding: 4px 10px; border-bottom: 1px solid #2a3340; white-space: nowrap; }
  th { color: #8a99ab; font-weight: 600; }
  td.num { text-align: right; font-variant-numeric: tabular-nums; }
  td.long { max-width: 240px; overflow: hidden; text-overflow: ellipsis; }
  .ok { color: #7fd17f; } .bad { color: #ff7070; } .muted { color: #6b7785; }
  .totals span { margin-right: 18px; }
  svg { background: #151b23; border: 1px solid #2a3340; }
  #auth { display: none; background: #3a2a10; padding: 10px 20px; }
</style>
</head>
<body>
<header>
  <h1>kel-quarn-miner</h1>
  <span>version <b id="version">-</b></span>
  <span>backend <b id="backend">-</b></span>
  <span>uptime <b id="uptime">-</b></span>
  <span>pool <b id="pool">-</b></span>
  <span>health <b id="health">-</b></span>
</header>
<div id="auth">This API needs a token:
  <input id="token" type="password" size="32"> <button id="save">Use</button></div>
<main>
  <section class="totals"><h2>Hash rate (multiply-accumulates per second)</h2>
    <span>10 s <b id="total-10s">-</b></span><span>60 s <b id="total-60s">-</b></span><span>15 min <b id="total-15m">-</b></span>
  </section>
  <section><h2>Hash rate per device, last hour</h2>
    <svg id="chart" width="720" height="200" viewBox="0 0 720 200" role="img" aria-label="hash rate per device"></svg>
  </section>
  <section><h2>Devices</h2>
    <table><thead><tr><th>GPU</th><th>name</th><th>cc</th><th>kernel</th><th>10 s</th><th>60 s</th><th>15 min</th>
      <th>attempts</th><th>shares</th><th>temp</th><th>power</th><th>fan</th><th>MAC/J</th><th>state</th></tr></thead>
      <tbody id="devices"></tbody></table>
  </section>
  <section><h2>Shares per login</h2>
    <table><thead><tr><th>login</th><th>user</th><th>connected</th><th>accepted</th><th>rejected</th><th>stale</th>
      <th>dropped</th><th>job</th><th>height</th><th>target</th><th>last reply</th></tr></thead>
      <tbody id="logins"></tbody></table>
  </section>
  <p class="muted" id="updated">waiting for /summary…</p>
</main>
<script>
"use strict";
const COLORS = ["#4fc3f7", "#ffb74d", "#aed581", "#f06292", "#ba68c8", "#4db6ac", "#fff176", "#90a4ae"];
function rate(r) {
  if (r === null || r === undefined) return "-";
  if (r >= 1e12) return (r / 1e12).toFixed(2) + " TH/s";
  if (r >= 1e9) return (r / 1e9).toFixed(2) + " GH/s";
  if (r >= 1e6) return (r / 1e6).toFixed(2) + " MH/s";
  return r.toFixed(2) + " H/s";
}
function duration(s) {
  s = Math.floor(s);
  const h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60), r = s % 60;
  return (h ? h + "h " : "") + (h || m ? m + "m " : "") + r + "s";
}
function opt(v, unit, digits) { return v === null || v === undefined ? "-" : v.toFixed(digits) + unit; }
function cell(tr, text, cls, field, value) {
  const td = document.createElement("td");
  td.textContent = text;
  if (cls) td.className = cls;
  if (field) td.dataset.field = field;
  if (value !== undefined) td.dataset.value = String(value);
  tr.appendChild(td);
  return td;
}
function drawChart(s) {
  const svg = document.getElementById("chart");
  const W = 720, H = 200, L = 70, B = 20, T = 10;
  const points = Math.round(3600 / s.history_step_s);
  let max = 0;
  for (const d of s.devices) for (const v of d.history) max = Math.max(max, v);
  if (max <= 0) max = 1;
  let out = `<line x1="${L}" y1="${H - B}" x2="${W}" y2="${H - B}" stroke="#2a3340"/>` +
            `<text x="4" y="${T + 10}" fill="#8a99ab" font-size="11">${rate(max)}</text>` +
            `<text x="4" y="${H - B}" fill="#8a99ab" font-size="11">0</text>` +
            `<text x="${L}" y="${H - 4}" fill="#8a99ab" font-size="11">-60 min</text>` +
            `<text x="${W - 30}" y="${H - 4}" fill="#8a99ab" font-size="11">now</text>`;
  s.devices.forEach((d, i) => {
    const n = d.history.length;
    const xy = d.history.map((v, k) => {
      const x = L + (W - L) * (points - n + k + 1) / points;
      const y = H - B - (H - B - T) * v / max;
      return x.toFixed(1) + "," + y.toFixed(1);
    });
    const c = COLORS[i % COLORS.length];
    if (xy.length) out += `<polyline data-device="${d.ordinal}" fill="none" stroke="${c}" stroke-width="2" points="${xy.join(" ")}"/>`;
    out += `<text x="${L + 8 + 90 * i}" y="${T + 12}" fill="${c}" font-size="12">GPU ${d.ordinal}</text>`;
  });
  svg.innerHTML = out;
}
function render(s) {
  document.getElementById("version").textContent = s.version;
  document.getElementById("backend").textContent = s.backend;
  document.getElementById("uptime").textContent = duration(s.uptime_s);
  document.getElementById("pool").textContent = `${s.pool.dialect} ${s.pool.host}:${s.pool.port}` +
      (s.pool.tls ? " (TLS)" : "") + (s.pool.connected ? "" : " - disconnected");
  const health = document.getElementById("health");
  health.textContent = s.healthy ? "ok" : "stalled";
  health.className = s.healthy ? "ok" : "bad";
  for (const w of ["10s", "60s", "15m"]) {
    const el = document.getElementById("total-" + w);
    el.textContent = rate(s.hashrate[w]);
    el.dataset.value = String(s.hashrate[w]);
  }
  drawChart(s);
  const devices = document.getElementById("devices");
  devices.replaceChildren();
  s.devices.forEach((d, i) => {
    const tr = document.createElement("tr");
    tr.dataset.device = String(d.ordinal);
    cell(tr, "GPU " + d.ordinal).style.color = COLORS[i % COLORS.length];
    cell(tr, d.name, "long", "name").title = d.name;
    cell(tr, d.compute_capability || "-", "", "cc");
    cell(tr, d.kernel.kcheckpoint_variant ? d.kernel.tile + " " + d.kernel.kcheckpoint_variant
                                          : d.kernel.tile + " per-checkpoint", "", "kernel")
        .title = d.kernel.per_checkpoint_reason || "";
    for (const w of ["10s", "60s", "15m"]) cell(tr, rate(d.hashrate[w]), "num", "rate-" + w, d.hashrate[w]);
    cell(tr, String(d.attempts), "num", "attempts", d.attempts);
    cell(tr, String(d.shares_found), "num", "shares-found", d.shares_found);
    const t = d.telemetry;
    cell(tr, t.available ? opt(t.temperature_c, " °C", 0) : "n/a", "num", "temperature");
    cell(tr, t.available ? opt(t.power_w, " W", 1) + (t.power_limit_w ? " / " + t.power_limit_w.toFixed(0) + " W" : "") : "n/a",
         "num", "power");
    cell(tr, t.available ? opt(t.fan_percent, " %", 0) : "n/a", "num", "fan");
    cell(tr, d.macs_per_joule ? rate(d.macs_per_joule).replace("/s", "/J") : "-", "num", "macs-per-joule");
    cell(tr, d.healthy ? "ok" : "stalled " + duration(d.seconds_since_attempt), d.healthy ? "ok" : "bad", "state");
    devices.appendChild(tr);
  });
  const logins = document.getElementById("logins");
  logins.replaceChildren();
  for (const l of s.logins) {
    const tr = document.createElement("tr");
    tr.dataset.login = l.label;
    cell(tr, l.label, "", "label");
    cell(tr, l.user, "long", "user").title = l.user;
    cell(tr, l.connected ? "yes" + (l.seconds_connected !== null ? " (" + duration(l.seconds_connected) + ")" : "") : "no",
         l.connected ? "ok" : "bad", "connected");
    cell(tr, String(l.accepted), "num", "accepted", l.accepted);
    const reasons = Object.entries(l.rejected).map(([k, v]) => k + " " + v).join(", ");
    cell(tr, String(l.rejected_total) + (reasons ? " (" + reasons + ")" : ""), "num", "rejected", l.rejected_total);
    cell(tr, String(l.stale), "num", "stale", l.stale);
    cell(tr, String(l.dropped), "num", "dropped", l.dropped);
    cell(tr, l.job ? l.job.id : "-", "", "job");
    cell(tr, l.job && l.job.height !== null ? String(l.job.height) : "-", "num", "height");
    cell(tr, l.job ? l.job.share_nbits : "-", "", "target");
    cell(tr, l.last_reply_ms !== null ? l.last_reply_ms.toFixed(1) + " ms" : "-", "num", "last-reply");
    logins.appendChild(tr);
  }
  document.getElementById("updated").textContent = "updated " + new Date().toISOString();
}
// A token may come in the fragment, which is never sent to the server: /#token=...
if (location.hash.startsWith("#token=")) {
  sessionStorage.setItem("kel-quarn-token", decodeURIComponent(location.hash.slice(7)));
  history.replaceState(null, "", location.pathname);
}
let token = sessionStorage.getItem("kel-quarn-token") || "";
document.getElementById("save").onclick = () => {
  token = document.getElementById("token").value;
  sessionStorage.setItem("kel-quarn-token", token);
  document.getElementById("auth").style.display = "none";
  poll();
};
async function poll() {
  try {
    const r = await fetch("/summary", { headers: token ? { Authorization: "Bearer " + token } : {}, cache: "no-store" });
    if (r.status === 401) { document.getElementById("auth").style.display = "block"; return; }
    if (r.ok) render(await r.json());
  } catch (e) {
    document.getElementById("updated").textContent = "no answer from the miner: " + e;
  }
}
poll();
setInterval(poll, 2000);
</script>
</body>
</html>
)HTML";
  // Every call returns the same string object.
  return page;
}

}  // namespace kel_quarn_miner::monitor
