// The report page: reads the decoded capture from the JSON block, then draws the device summary,
// the timeline and the listing, and keeps the three linked. Everything shown from the capture is
// set as text (textContent), never parsed as markup.
(function () {
  "use strict";

  const D = JSON.parse(document.getElementById("report-data").textContent);
  const VIEWS = ["L1", "L2", "L3", "TR", "CT"];
  const L1 = 0, L2 = 1, L3 = 2, TR = 3, CT = 4;
  const LH = 16;              // listing line height, px
  const MAX_SCROLL_PX = 4e6;  // scroll range used for any number of lines
  const T0 = BigInt(D.t0), G = BigInt(D.g), GN = Number(D.g);

  const $ = (id) => document.getElementById(id);
  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  // ---- Records ------------------------------------------------------------------------------
  function cumulate(dt) {
    const a = new Float64Array(dt.length);
    let k = 0;
    for (let i = 0; i < dt.length; i++) { k += dt[i]; a[i] = k; }
    return a;
  }
  const parts = [D.l1, D.l2, D.l3, D.tr, D.ct];
  const times = parts.map((p) => cumulate(p.dt));  // in units of g after t0
  const counts = times.map((a) => a.length);
  const off = [0];
  for (let v = 0; v < 5; v++) off.push(off[v] + counts[v]);
  const total = off[5];
  function viewOf(gid) {
    return gid < off[1] ? L1 : gid < off[2] ? L2 : gid < off[3] ? L3 : gid < off[4] ? TR : CT;
  }

  // Texts and their line counts; layer 1 entries are pairs of text and label.
  const texts = D.texts, labels = D.labels;
  const textLines = new Uint16Array(texts.length);
  for (let i = 0; i < texts.length; i++) {
    let n = 1;
    for (let p = texts[i].indexOf("\n"); p >= 0; p = texts[i].indexOf("\n", p + 1)) n++;
    textLines[i] = Math.min(n, 65535);
  }
  const textOf = new Int32Array(total);
  const labelOf = new Int32Array(counts[L1]);
  {
    const pairs = D.l1.pairs;
    for (let i = 0; i < counts[L1]; i++) {
      textOf[i] = pairs[2 * D.l1.e[i]];
      labelOf[i] = pairs[2 * D.l1.e[i] + 1];
    }
    for (let v = 1; v < 5; v++) {
      const e = parts[v].e;
      for (let i = 0; i < e.length; i++) textOf[off[v] + i] = e[i];
    }
  }

  // Time order of all records, ties in view order, each view in its own order: as decode merges.
  const order = new Int32Array(total);
  const posOf = new Int32Array(total);
  {
    const next = [0, 0, 0, 0, 0];
    for (let p = 0; p < total; p++) {
      let best = -1, bt = 0;
      for (let v = 0; v < 5; v++) {
        if (next[v] < counts[v] && (best < 0 || times[v][next[v]] < bt)) { best = v; bt = times[v][next[v]]; }
      }
      const gid = off[best] + next[best]++;
      order[p] = gid;
      posOf[gid] = p;
    }
  }

  // Packets: heads, their words, their transaction.
  const pid = D.l2.pid;
  const heads = [];
  const headOf = new Int32Array(counts[L2]);  // the head record of each layer-2 record, -1 none
  {
    let h = -1;
    for (let r = 0; r < counts[L2]; r++) {
      if (pid[r] > 0) { h = r; heads.push(r); }
      headOf[r] = h;
    }
  }
  const nHeads = heads.length;
  const headIndex = new Int32Array(counts[L2]).fill(-1);  // record -> position in heads
  heads.forEach((r, k) => { headIndex[r] = k; });
  const headFail = D.l2.fail;
  const wordFirst = new Int32Array(nHeads), wordCount = new Int32Array(nHeads);
  const wordHead = new Int32Array(counts[L1]).fill(-1);
  {
    let end = 0;
    for (let k = 0; k < nHeads; k++) {
      const n = D.l2.wn[k] || 0;
      if (n > 0) {
        const w = end + D.l2.wgap[k];
        wordFirst[k] = w; wordCount[k] = n;
        for (let j = w; j < w + n && j < counts[L1]; j++) wordHead[j] = heads[k];
        end = w + n;
      }
    }
  }
  const headStart = new Float64Array(nHeads), headEnd = new Float64Array(nHeads);
  for (let k = 0; k < nHeads; k++) {
    headStart[k] = times[L2][heads[k]] * GN;
    headEnd[k] = wordCount[k] > 0 ? times[L1][wordFirst[k] + wordCount[k] - 1] * GN : headStart[k];
  }

  // Transactions: their packets are one run of layer-2 records from p0.
  const nTr = counts[TR];
  const trFirst = cumulate(D.tr.p0);
  const trOfL2 = new Int32Array(counts[L2]).fill(-1);
  for (let t = 0; t < nTr; t++) {
    const end = t + 1 < nTr ? trFirst[t + 1] : counts[L2];
    for (let r = trFirst[t]; r < end; r++) trOfL2[r] = t;
  }
  const K = (name) => D.kinds.indexOf(name), O = (name) => D.outcomes.indexOf(name);
  const K_SOF = K("SOF"), K_IN = K("IN"), K_PING = K("PING"), K_PRE = K("PRE"), K_SPLIT = K("SPLIT"), K_LONE = K("PACKET");
  const O_NAK = O("NAK");
  const F_SOF = 1, F_NAKPOLL = 2, F_ERROR = 4, F_NODEVICE = 8;
  const trFlags = new Uint8Array(nTr);
  const trStart = new Float64Array(nTr), trEnd = new Float64Array(nTr);
  for (let t = 0; t < nTr; t++) {
    const kind = D.tr.kind[t];
    let f = 0;
    if (kind === K_SOF) f |= F_SOF | F_NODEVICE;
    if ((kind === K_IN || kind === K_PING) && D.tr.outcome[t] === O_NAK) f |= F_NAKPOLL;
    if (D.tr.err[t]) f |= F_ERROR;
    if (kind === K_PRE || kind === K_SPLIT || kind === K_LONE) f |= F_NODEVICE;
    trFlags[t] = f;
    trStart[t] = times[TR][t] * GN;
    const end = t + 1 < nTr ? trFirst[t + 1] : counts[L2];
    let last = end - 1;
    while (last >= trFirst[t] && headIndex[last] < 0) last--;
    trEnd[t] = last >= trFirst[t] ? headEnd[headIndex[last]] : trStart[t];
  }
  const trAddr = (t) => D.tr.ae[t] >> 4, trEp = (t) => D.tr.ae[t] & 15;

  // Control transfers: their transactions are those to the device's endpoint 0 in their span.
  const nCt = counts[CT];
  const ctOfTr = new Int32Array(nTr).fill(-1);
  const ctStart = new Float64Array(nCt), ctEnd = new Float64Array(nCt);
  const ctError = new Uint8Array(nCt);
  const T_COMPLETE = D.transferOutcomes.indexOf("complete");
  const T_CUT = D.transferOutcomes.indexOf("cut short");
  for (let c = 0; c < nCt; c++) {
    const s = D.ct.setup[c], e = s + D.ct.span[c];
    for (let t = s; t <= e && t < nTr; t++) {
      if (trAddr(t) === D.ct.address[c] && trEp(t) === 0 && !(trFlags[t] & F_NODEVICE)) ctOfTr[t] = c;
    }
    ctStart[c] = times[CT][c] * GN;
    ctEnd[c] = e < nTr ? trEnd[e] : ctStart[c];
    const o = D.ct.outcome[c];
    ctError[c] = o !== T_COMPLETE && o !== T_CUT ? 1 : 0;
  }

  // The transaction of every row (CT rows: none), layer 3 through the packet at its time.
  const trOf = new Int32Array(total).fill(-1);
  for (let i = 0; i < counts[L1]; i++) if (wordHead[i] >= 0) trOf[i] = trOfL2[wordHead[i]];
  for (let r = 0; r < counts[L2]; r++) trOf[off[L2] + r] = trOfL2[r];
  for (let t = 0; t < nTr; t++) trOf[off[TR] + t] = t;
  {
    let lastL2 = -1;
    for (let p = 0; p < total; p++) {
      const gid = order[p], v = viewOf(gid);
      if (v === L2) lastL2 = gid - off[L2];
      else if (v === L3 && lastL2 >= 0 && times[L2][lastL2] === times[L3][gid - off[L3]]) trOf[gid] = trOfL2[lastL2];
    }
  }
  // A row is red for its own error: a packet's CRC, a transaction's outcome, a stalled transfer.
  const rowError = new Uint8Array(total);
  for (let i = 0; i < counts[L1]; i++) if (wordHead[i] >= 0 && headFail[headIndex[wordHead[i]]]) rowError[i] = 1;
  for (let r = 0; r < counts[L2]; r++) if (headOf[r] >= 0 && headFail[headIndex[headOf[r]]]) rowError[off[L2] + r] = 1;
  for (let t = 0; t < nTr; t++) if (trFlags[t] & F_ERROR) rowError[off[TR] + t] = 1;
  for (let c = 0; c < nCt; c++) if (ctError[c]) rowError[off[CT] + c] = 1;

  // ---- Time as the text listing writes it -----------------------------------------------------
  const UNIT = D.unit, UNIT_PS = { ps: 1n, ns: 1000n, us: 1000000n }[D.unit] || 1n;
  function formatPs(ps) {  // ps: BigInt
    if (UNIT_PS === 1n) return ps.toString();
    const frac = (ps % UNIT_PS + UNIT_PS).toString();
    return (ps / UNIT_PS).toString() + "." + frac.slice(1);
  }
  const timeWidth = formatPs(BigInt(D.maxTime)).length;
  function rowPs(gid) {
    const v = viewOf(gid);
    return T0 + BigInt(times[v][gid - off[v]]) * G;
  }
  function rowTime(gid) { return formatPs(rowPs(gid)).padStart(timeWidth) + " " + UNIT; }
  function rowName(gid) { const v = viewOf(gid); return VIEWS[v] + ":" + (gid - off[v]); }

  // ---- Filters --------------------------------------------------------------------------------
  const state = {
    views: [false, true, true, true, true],
    device: "", endpoint: "", hideSof: false, hideNak: false, errorsOnly: false, query: "",
  };
  let textMatch = null, labelMatch = null, textsLower = null, labelsLower = null;
  let vis = new Int32Array(0);          // visible rows as positions in order
  let lineTop = new Float64Array(1);    // first line of each visible row, and the total
  function rowLines(gid) { return textLines[textOf[gid]]; }

  function applyFilters() {
    const q = state.query.toLowerCase();
    if (q) {
      if (!textsLower) { textsLower = texts.map((s) => s.toLowerCase()); labelsLower = labels.map((s) => s.toLowerCase()); }
      textMatch = new Uint8Array(texts.length);
      for (let i = 0; i < texts.length; i++) textMatch[i] = textsLower[i].includes(q) ? 1 : 0;
      labelMatch = new Uint8Array(labels.length);
      for (let i = 0; i < labels.length; i++) labelMatch[i] = labelsLower[i].includes(q) ? 1 : 0;
    }
    const dev = state.device === "" ? -1 : Number(state.device);
    const ep = state.endpoint === "" ? -1 : Number(state.endpoint);
    const out = new Int32Array(total);
    let n = 0;
    const viewOn = state.views;
    for (let p = 0; p < total; p++) {
      const gid = order[p];
      const v = viewOf(gid);
      if (!viewOn[v]) continue;
      let flags = 0, addr = -1, endp = -1, err = rowError[gid];
      if (v === CT) {
        const c = gid - off[CT];
        addr = D.ct.address[c]; endp = 0; if (ctError[c]) flags |= F_ERROR;
      } else {
        const t = trOf[gid];
        if (t >= 0) {
          flags = trFlags[t];
          if (!(flags & F_NODEVICE)) { addr = trAddr(t); endp = trEp(t); }
        }
      }
      if (dev >= 0 && addr !== dev) continue;
      if (ep >= 0 && endp !== ep) continue;
      if (state.hideSof && (flags & F_SOF)) continue;
      if (state.hideNak && (flags & F_NAKPOLL)) continue;
      if (state.errorsOnly && !(flags & F_ERROR) && !err) continue;
      if (q && !textMatch[textOf[gid]] && !(v === L1 && labelMatch[labelOf[gid]])) continue;
      out[n++] = p;
    }
    vis = out.subarray(0, n);
    lineTop = new Float64Array(n + 1);
    let line = 0;
    for (let i = 0; i < n; i++) { lineTop[i] = line; line += rowLines(order[vis[i]]); }
    lineTop[n] = line;
    const rc = $("row-count");
    rc.textContent = n.toLocaleString("en-US") + " of " + total.toLocaleString("en-US") + " rows";
    rc.dataset.visible = String(n);
    rc.dataset.total = String(total);
    layoutSpacer();
    renderRows();
  }

  // ---- Listing --------------------------------------------------------------------------------
  const listing = $("listing"), rowsBox = $("rows"), spacer = $("spacer");
  let scrollPx = 0;
  function viewLines() { return listing.clientHeight / LH; }
  function totalLines() { return lineTop[vis.length]; }
  function maxScroll() { return Math.max(0, scrollPx - listing.clientHeight); }
  function maxTopLine() { return Math.max(0, totalLines() - viewLines()); }
  function layoutSpacer() {
    scrollPx = Math.min(totalLines() * LH, MAX_SCROLL_PX);
    spacer.style.height = Math.max(0, scrollPx - listing.clientHeight) + "px";
  }
  function topLine() {
    const m = maxScroll();
    return m <= 0 ? 0 : (listing.scrollTop / m) * maxTopLine();
  }
  function setTopLine(line) {
    const m = maxTopLine();
    listing.scrollTop = m <= 0 ? 0 : (Math.max(0, Math.min(line, m)) / m) * maxScroll();
    renderRows();
  }
  function upperBound(a, n, x) {  // first i < n with a[i] > x
    let lo = 0, hi = n;
    while (lo < hi) { const mid = (lo + hi) >> 1; if (a[mid] > x) hi = mid; else lo = mid + 1; }
    return lo;
  }
  function visIndexOf(gid) {  // position in vis, or -1 when hidden
    const p = posOf[gid];
    let lo = 0, hi = vis.length;
    while (lo < hi) { const mid = (lo + hi) >> 1; if (vis[mid] < p) lo = mid + 1; else hi = mid; }
    return lo < vis.length && vis[lo] === p ? lo : -1;
  }

  const pool = [];
  let selected = -1;
  let related = new Set();
  function renderRows() {
    const n = vis.length;
    const tl = topLine();
    let i = Math.max(0, upperBound(lineTop, n, tl) - 1);
    let y = (lineTop[i] - tl) * LH;
    const h = listing.clientHeight;
    let used = 0;
    for (; i < n && y < h; i++) {
      const gid = order[vis[i]];
      const lines = rowLines(gid);
      let row = pool[used];
      if (!row) {
        row = el("div", "row");
        row.append(el("span", "time"), el("span", "view"), el("span", "label"), el("span", "text"));
        row.setAttribute("role", "row");
        rowsBox.append(row);
        pool.push(row);
      }
      used++;
      const v = viewOf(gid);
      row.style.display = "";
      row.style.top = y + "px";
      row.style.height = lines * LH + "px";
      row.dataset.gid = String(gid);
      row.dataset.view = VIEWS[v];
      row.dataset.index = String(gid - off[v]);
      row.className = "row" + (gid === selected ? " selected" : related.has(gid) ? " related" : "") +
        (rowError[gid] ? " error" : "");
      const c = row.children;
      c[0].textContent = rowTime(gid);
      c[1].textContent = VIEWS[v];
      c[1].className = "view v" + v;
      c[2].textContent = v === L1 ? labels[labelOf[gid]] : "";
      c[2].style.display = state.views[L1] ? "" : "none";
      c[3].textContent = texts[textOf[gid]];
      y += lines * LH;
    }
    for (let k = used; k < pool.length; k++) pool[k].style.display = "none";
  }
  listing.addEventListener("scroll", () => renderRows(), { passive: true });
  window.addEventListener("resize", () => { layoutSpacer(); renderRows(); scheduleDraw(); });
  rowsBox.addEventListener("click", (e) => {
    const row = e.target.closest(".row");
    if (row) { select(Number(row.dataset.gid), { scroll: false }); listing.focus({ preventScroll: true }); }
  });

  function scrollToRow(gid) {
    const i = visIndexOf(gid);
    if (i < 0) return;
    const tl = topLine(), vl = viewLines();
    const lines = rowLines(gid);
    if (lineTop[i] < tl) setTopLine(lineTop[i]);
    else if (lineTop[i] + lines > tl + vl) setTopLine(lineTop[i] + lines - vl);
  }

  // ---- Selection -------------------------------------------------------------------------------
  function packetRows(head, set) {  // a packet's layer-2 records and its words
    const k = headIndex[head];
    for (let r = head; r < counts[L2] && headOf[r] === head; r++) set.add(off[L2] + r);
    for (let j = 0; j < wordCount[k]; j++) set.add(wordFirst[k] + j);
  }
  function transactionRows(t, set) {
    set.add(off[TR] + t);
    const end = t + 1 < nTr ? trFirst[t + 1] : counts[L2];
    for (let r = trFirst[t]; r < end; r++) if (headIndex[r] >= 0) packetRows(r, set);
  }
  function layer3Of(t, set) {  // layer-3 records at the time of a transaction's token
    for (let i = 0; i < counts[L3]; i++) if (trOf[off[L3] + i] === t) set.add(off[L3] + i);
  }
  function transferTransactions(c) {
    const list = [];
    const s = D.ct.setup[c], e = s + D.ct.span[c];
    for (let t = s; t <= e && t < nTr; t++) if (ctOfTr[t] === c) list.push(t);
    return list;
  }
  // The rows a selection takes in, and the time it spans.
  function relatedOf(gid) {
    const set = new Set();
    const v = viewOf(gid), i = gid - off[v];
    let span = null;
    if (v === CT) {
      for (const t of transferTransactions(i)) { transactionRows(t, set); layer3Of(t, set); }
      span = [ctStart[i], ctEnd[i]];
    } else if (v === TR) {
      transactionRows(i, set);
      if (ctOfTr[i] >= 0) set.add(off[CT] + ctOfTr[i]);
      span = [trStart[i], trEnd[i]];
    } else {
      const head = v === L1 ? wordHead[i] : v === L2 ? headOf[i] : -1;
      if (head >= 0) {
        packetRows(head, set);
        const k = headIndex[head];
        span = [headStart[k], headEnd[k]];
      }
      const t = trOf[gid];
      if (t >= 0) {
        set.add(off[TR] + t);
        if (ctOfTr[t] >= 0) set.add(off[CT] + ctOfTr[t]);
        if (!span) span = [trStart[t], trEnd[t]];
      }
      if (!span) { const ps = times[v][i] * GN; span = [ps, ps]; }
    }
    set.delete(gid);
    return { set, span };
  }

  function select(gid, opts) {
    opts = opts || {};
    if (gid < 0 || gid >= total) return;
    selected = gid;
    const r = relatedOf(gid);
    related = r.set;
    if (opts.scroll !== false) scrollToRow(gid);
    renderRows();
    if (opts.zoom !== false) zoomTo(r.span[0], r.span[1]);
    selectionSpan = r.span;
    scheduleDraw();
    showDetail(gid);
    const hash = "#" + rowName(gid);
    if (location.hash !== hash) {
      try { history.replaceState(null, "", hash); } catch (e) { location.hash = hash; }
    }
  }

  function showDetail(gid) {
    const box = $("detail");
    box.textContent = "";
    const v = viewOf(gid), i = gid - off[v];
    box.append(el("h3", "", rowName(gid) + " at " + rowTime(gid).trim()));
    if (v === L1) box.append(el("p", "", "label: " + labels[labelOf[gid]]));
    box.append(el("pre", "", texts[textOf[gid]]));
    const link = (target, text) => {
      const b = el("button", "link", text);
      b.type = "button";
      b.addEventListener("click", () => { revealRow(target); select(target); listing.focus({ preventScroll: true }); });
      return b;
    };
    const list = (title, gids) => {
      if (!gids.length) return;
      box.append(el("p", "", title));
      const ul = el("ul");
      for (const g of gids.slice(0, 200)) {
        const li = el("li");
        li.append(link(g, rowName(g) + " " + texts[textOf[g]].split("\n")[0]));
        ul.append(li);
      }
      if (gids.length > 200) ul.append(el("li", "muted", (gids.length - 200) + " more"));
      box.append(ul);
    };
    if (v === CT) {
      box.append(el("p", "", "outcome: " + D.transferOutcomes[D.ct.outcome[i]] + ", device " + D.ct.address[i]));
      list("transactions:", transferTransactions(i).map((t) => off[TR] + t));
    } else if (v === TR) {
      box.append(el("p", "", "outcome: " + D.outcomes[D.tr.outcome[i]]));
      if (ctOfTr[i] >= 0) list("control transfer:", [off[CT] + ctOfTr[i]]);
      const ps = [];
      const end = i + 1 < nTr ? trFirst[i + 1] : counts[L2];
      for (let r = trFirst[i]; r < end; r++) if (headIndex[r] >= 0) ps.push(off[L2] + r);
      list("packets:", ps);
    } else {
      const t = trOf[gid];
      if (t >= 0) list("transaction:", [off[TR] + t]);
      if (v === L2 && headOf[i] >= 0) {
        const k = headIndex[headOf[i]], w = [];
        for (let j = 0; j < wordCount[k]; j++) w.push(wordFirst[k] + j);
        list("receive words:", w);
      }
    }
  }

  // A row hidden by the view choice is shown by turning its view on.
  function revealRow(gid) {
    const v = viewOf(gid);
    if (!state.views[v]) { state.views[v] = true; $("view-" + VIEWS[v]).checked = true; applyFilters(); }
  }

  // Enter opens a row: its first part. Escape goes up: packet to transaction to transfer.
  function childOf(gid) {
    const v = viewOf(gid), i = gid - off[v];
    if (v === CT) { const ts = transferTransactions(i); return ts.length ? off[TR] + ts[0] : -1; }
    if (v === TR) { return trFirst[i] < counts[L2] && trOfL2[trFirst[i]] === i ? off[L2] + trFirst[i] : -1; }
    if (v === L2 && headOf[i] >= 0) { const k = headIndex[headOf[i]]; return wordCount[k] ? wordFirst[k] : -1; }
    return -1;
  }
  function parentOf(gid) {
    const v = viewOf(gid), i = gid - off[v];
    if (v === L1) return wordHead[i] >= 0 ? off[L2] + wordHead[i] : -1;
    if (v === L2 || v === L3) return trOf[gid] >= 0 ? off[TR] + trOf[gid] : -1;
    if (v === TR) return ctOfTr[i] >= 0 ? off[CT] + ctOfTr[i] : -1;
    return -1;
  }

  function move(delta) {
    if (!vis.length) return;
    let i = selected >= 0 ? visIndexOf(selected) : -1;
    if (i < 0) {
      i = Math.max(0, upperBound(lineTop, vis.length, topLine()) - 1);
      if (delta < 0) delta = 0; else delta = 0;
    }
    i = Math.max(0, Math.min(vis.length - 1, i + delta));
    select(order[vis[i]]);
  }
  document.addEventListener("keydown", (e) => {
    const t = e.target;
    const typing = t && (t.tagName === "INPUT" || t.tagName === "SELECT" || t.tagName === "TEXTAREA");
    if (e.key === "/" && !typing) { e.preventDefault(); $("search").focus(); $("search").select(); return; }
    if (typing) {
      if (e.key === "Escape" || e.key === "Enter") { e.preventDefault(); listing.focus({ preventScroll: true }); }
      return;
    }
    if (e.ctrlKey || e.metaKey || e.altKey) return;
    const page = Math.max(1, Math.floor(viewLines()) - 1);
    switch (e.key) {
      case "ArrowDown": case "j": move(1); break;
      case "ArrowUp": case "k": move(-1); break;
      case "PageDown": move(page); break;
      case "PageUp": move(-page); break;
      case "Home": if (vis.length) select(order[vis[0]]); break;
      case "End": if (vis.length) select(order[vis[vis.length - 1]]); break;
      case "Enter": if (selected >= 0) { const c = childOf(selected); if (c >= 0) { revealRow(c); select(c); } } break;
      case "Escape": case "Backspace": if (selected >= 0) { const p = parentOf(selected); if (p >= 0) { revealRow(p); select(p); } } break;
      default: return;
    }
    e.preventDefault();
  });

  // ---- Timeline -------------------------------------------------------------------------------
  const canvas = $("timeline");
  const fullEnd = Math.max(Number(BigInt(D.maxTime) - T0), nHeads ? headEnd[nHeads - 1] : 0, 1);
  let vStart = 0, vEnd = fullEnd;
  let selectionSpan = null;
  let drawQueued = false;
  function scheduleDraw() {
    if (drawQueued) return;
    drawQueued = true;
    requestAnimationFrame(() => { drawQueued = false; draw(); });
  }
  function colours() {
    const s = getComputedStyle(document.documentElement);
    const c = (n) => s.getPropertyValue("--" + n).trim();
    return {
      fg: c("fg"), muted: c("muted"), axis: c("axis"), line: c("line"), select: c("select"),
      token: c("token"), data: c("data"), handshake: c("handshake"), sof: c("sof"),
      special: c("special"), error: c("error"), tr: c("span-tr"), ct: c("span-ct"),
    };
  }
  // Packet classes: 0 token, 1 data, 2 handshake, 3 SOF, 4 other (SPLIT, PRE, reserved), 5 error.
  const CLASS_NAMES = ["token", "data", "handshake", "SOF", "special", "error"];
  const headClass = new Uint8Array(nHeads);
  for (let k = 0; k < nHeads; k++) {
    const p = pid[heads[k]] - 1;
    const type = p & 15;
    let c = 4;
    if (((p >> 4) ^ 15) !== type) c = 5;
    else if (type === 1 || type === 9 || type === 13 || type === 4) c = 0;
    else if (type === 3 || type === 11 || type === 7 || type === 15) c = 1;
    else if (type === 2 || type === 10 || type === 14 || type === 6) c = 2;
    else if (type === 5) c = 3;
    if (headFail[k]) c = 5;
    headClass[k] = c;
  }
  const LANES = { axis: [0, 18], sof: [20, 34], packets: [38, 78], tr: [84, 104], ct: [110, 140] };

  function zoomTo(a, b) {
    let span = Math.max(b - a, 1);
    const pad = Math.max(span * 0.15, 50000);
    setView(a - pad, b + pad);
  }
  function setView(a, b) {
    const minSpan = Math.max(GN * 4, 1000);
    let span = Math.max(b - a, minSpan);
    span = Math.min(span, fullEnd * 1.2 + minSpan);
    const mid = (a + b) / 2;
    vStart = mid - span / 2; vEnd = mid + span / 2;
    canvas.dataset.start = String(vStart);
    canvas.dataset.end = String(vEnd);
    $("timeline-range").textContent = formatSpan(vEnd - vStart) + " shown";
    scheduleDraw();
  }
  function lowerBound(a, n, x) {
    let lo = 0, hi = n;
    while (lo < hi) { const mid = (lo + hi) >> 1; if (a[mid] < x) lo = mid + 1; else hi = mid; }
    return lo;
  }
  const SCALES = [[1e12, "s"], [1e9, "ms"], [1e6, "us"], [1e3, "ns"], [1, "ps"]];
  function formatSpan(ps) {
    for (const [s, u] of SCALES) if (ps >= s || s === 1) return +(ps / s).toPrecision(3) + " " + u;
    return ps + " ps";
  }

  function draw() {
    const dpr = window.devicePixelRatio || 1;
    const W = canvas.clientWidth, H = canvas.clientHeight;
    if (canvas.width !== Math.round(W * dpr) || canvas.height !== Math.round(H * dpr)) {
      canvas.width = Math.round(W * dpr); canvas.height = Math.round(H * dpr);
    }
    const ctx = canvas.getContext("2d");
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.clearRect(0, 0, W, H);
    const C = colours();
    const span = vEnd - vStart;
    const x = (ps) => ((ps - vStart) / span) * W;

    // Lane names.
    ctx.font = "11px system-ui, sans-serif";
    ctx.fillStyle = C.muted;
    ctx.textBaseline = "middle";

    // Selection band.
    if (selectionSpan) {
      const a = x(selectionSpan[0]), b = Math.max(x(selectionSpan[1]), a + 2);
      ctx.fillStyle = C.select;
      ctx.globalAlpha = 0.5;
      ctx.fillRect(a, LANES.sof[0], b - a, H - LANES.sof[0]);
      ctx.globalAlpha = 1;
    }

    // Axis: ticks at 1, 2, 5 times a power of ten, about 110 px apart, in absolute time.
    const base = Number(T0);
    const raw = (span / Math.max(W, 1)) * 110;
    const p10 = Math.pow(10, Math.floor(Math.log10(Math.max(raw, 1))));
    const step = [1, 2, 5, 10].map((m) => m * p10).find((s) => s >= raw) || 10 * p10;
    let unit = SCALES[SCALES.length - 1];
    for (const s of SCALES) if (step >= s[0]) { unit = s; break; }
    const decimals = Math.max(0, Math.ceil(-Math.log10(step / unit[0]) - 1e-9));
    ctx.strokeStyle = C.line;
    ctx.fillStyle = C.axis;
    ctx.textAlign = "left";
    ctx.beginPath();
    const firstTick = Math.ceil((base + vStart) / step) * step;
    for (let tk = firstTick; tk <= base + vEnd; tk += step) {
      const tx = Math.round(x(tk - base)) + 0.5;
      ctx.moveTo(tx, LANES.axis[1] - 4); ctx.lineTo(tx, H);
      ctx.fillText((tk / unit[0]).toFixed(Math.min(decimals, 6)) + " " + unit[1], tx + 3, 8);
    }
    ctx.stroke();

    // Packets in view.
    const kFirst = Math.max(0, lowerBound(headStart, nHeads, vStart) - 1);
    const kLast = lowerBound(headStart, nHeads, vEnd);
    const inView = kLast - kFirst;
    const classColour = [C.token, C.data, C.handshake, C.sof, C.special, C.error];
    const [py0, py1] = LANES.packets, [sy0, sy1] = LANES.sof;
    if (inView > W / 3) {
      // Far zoom: per pixel column, how many packets of each class, height on a log scale.
      const cols = Math.max(1, Math.ceil(W));
      const bins = new Uint32Array(cols * 6);
      for (let k = kFirst; k < kLast; k++) {
        const c = Math.floor(x(headStart[k]));
        if (c >= 0 && c < cols) bins[c * 6 + headClass[k]]++;
      }
      let max = 1;
      for (let c = 0; c < cols; c++) {
        let n = 0;
        for (let j = 0; j < 6; j++) if (j !== 3) n += bins[c * 6 + j];
        if (n > max) max = n;
      }
      const lmax = Math.log(1 + max);
      for (let c = 0; c < cols; c++) {
        const b = c * 6;
        let n = 0;
        for (let j = 0; j < 6; j++) if (j !== 3) n += bins[b + j];
        if (bins[b + 3]) { ctx.fillStyle = C.sof; ctx.fillRect(c, sy0, 1, sy1 - sy0); }
        if (!n) continue;
        const h = Math.max(1, (Math.log(1 + n) / lmax) * (py1 - py0));
        let y = py1;
        for (const j of [1, 0, 2, 4, 5]) {
          if (!bins[b + j]) continue;
          const part = (bins[b + j] / n) * h;
          ctx.fillStyle = classColour[j];
          ctx.fillRect(c, y - part, 1, part);
          y -= part;
        }
        if (bins[b + 5]) { ctx.fillStyle = C.error; ctx.fillRect(c, py0 - 3, 1, 3); }
      }
    } else {
      for (let k = kFirst; k < kLast; k++) {
        const a = x(headStart[k]), b = Math.max(x(headEnd[k]), a + 2);
        const c = headClass[k];
        ctx.fillStyle = classColour[c];
        if (c === 3) ctx.fillRect(a, sy0, b - a, sy1 - sy0);
        else ctx.fillRect(a, py0 + 6, b - a, py1 - py0 - 6);
      }
    }

    // Transactions and control transfers as spans.
    const drawSpans = (starts, ends, n, lane, colourOf, label) => {
      const lb = lowerBound(starts, n, vStart);
      let i = Math.max(0, lb - 1);
      // A span that starts before the view may still reach into it.
      const stop = Math.max(0, lb - 64);
      while (i > stop && ends[i - 1] > vStart) i--;
      let lastX = -Infinity;
      for (; i < n && starts[i] <= vEnd; i++) {
        if (ends[i] < vStart) continue;
        const a = x(starts[i]), b = Math.max(x(ends[i]), a + 1);
        if (b - a < 1 && a - lastX < 1) continue;
        lastX = a;
        ctx.fillStyle = colourOf(i);
        ctx.fillRect(a, lane[0], b - a, lane[1] - lane[0]);
        if (label && b - a > 40) {
          ctx.save();
          ctx.beginPath(); ctx.rect(a, lane[0], b - a, lane[1] - lane[0]); ctx.clip();
          ctx.fillStyle = "#ffffff";
          ctx.textAlign = "left";
          ctx.fillText(label(i), a + 3, (lane[0] + lane[1]) / 2);
          ctx.restore();
        }
      }
    };
    drawSpans(trStart, trEnd, nTr, LANES.tr,
      (t) => (trFlags[t] & F_ERROR ? C.error : trFlags[t] & F_SOF ? C.sof : trFlags[t] & F_NAKPOLL ? C.muted : C.tr),
      (t) => D.kinds[D.tr.kind[t]] + " " + D.outcomes[D.tr.outcome[t]]);
    drawSpans(ctStart, ctEnd, nCt, LANES.ct, (c) => (ctError[c] ? C.error : C.ct),
      (c) => texts[textOf[off[CT] + c]].split("\n")[0]);

    // Lane names, over everything.
    ctx.fillStyle = C.muted;
    ctx.textAlign = "right";
    for (const [name, lane] of [["SOF", LANES.sof], ["packets", LANES.packets], ["TR", LANES.tr], ["CT", LANES.ct]]) {
      ctx.fillText(name, W - 4, (lane[0] + lane[1]) / 2);
    }
    canvas.dataset.mode = inView > W / 3 ? "density" : "marks";
  }

  function pick(px, py) {
    const W = canvas.clientWidth, span = vEnd - vStart;
    const t = vStart + (px / W) * span, tol = (4 / W) * span;
    const within = (lane) => py >= lane[0] - 2 && py <= lane[1] + 2;
    const findSpan = (starts, ends, n) => {
      let i = lowerBound(starts, n, t + tol) - 1;
      for (let k = 0; i >= 0 && k < 64; i--, k++) if (ends[i] + tol >= t && starts[i] - tol <= t) return i;
      return -1;
    };
    if (within(LANES.ct)) { const c = findSpan(ctStart, ctEnd, nCt); return c >= 0 ? off[CT] + c : -1; }
    if (within(LANES.tr)) { const i = findSpan(trStart, trEnd, nTr); return i >= 0 ? off[TR] + i : -1; }
    const sofOnly = within(LANES.sof);
    let best = -1, bestD = Infinity;
    const k0 = Math.max(0, lowerBound(headStart, nHeads, t - tol) - 1);
    for (let k = k0; k < nHeads && headStart[k] <= t + tol; k++) {
      if (sofOnly !== (headClass[k] === 3)) continue;
      const d = t < headStart[k] ? headStart[k] - t : t > headEnd[k] ? t - headEnd[k] : 0;
      if (d < bestD) { bestD = d; best = k; }
    }
    return best >= 0 && bestD <= tol ? off[L2] + heads[best] : -1;
  }

  // Wheel or pinch zooms around the pointer, drag pans, a click selects.
  canvas.addEventListener("wheel", (e) => {
    e.preventDefault();
    const W = canvas.clientWidth, span = vEnd - vStart;
    if (Math.abs(e.deltaX) > Math.abs(e.deltaY)) {
      const d = (e.deltaX / W) * span;
      setView(vStart + d, vEnd + d);
      return;
    }
    const f = Math.exp(e.deltaY * (e.ctrlKey ? 0.01 : 0.002));
    const at = vStart + (e.offsetX / W) * span;
    const ns = span * f;
    setView(at - (e.offsetX / W) * ns, at + (1 - e.offsetX / W) * ns);
  }, { passive: false });
  const pointers = new Map();
  let drag = null;
  canvas.addEventListener("pointerdown", (e) => {
    canvas.setPointerCapture(e.pointerId);
    pointers.set(e.pointerId, { x: e.offsetX, y: e.offsetY });
    drag = { x: e.offsetX, y: e.offsetY, start: vStart, end: vEnd, moved: false, pinch: pointers.size > 1 ? pinchOf() : null };
  });
  function pinchOf() {
    const [a, b] = [...pointers.values()];
    return { d: Math.max(1, Math.abs(a.x - b.x)), mid: (a.x + b.x) / 2, start: vStart, end: vEnd };
  }
  canvas.addEventListener("pointermove", (e) => {
    if (!drag || !pointers.has(e.pointerId)) return;
    pointers.set(e.pointerId, { x: e.offsetX, y: e.offsetY });
    const W = canvas.clientWidth;
    if (pointers.size > 1 && drag.pinch) {
      const now = pinchOf(), p = drag.pinch, span = p.end - p.start;
      const ns = span * (p.d / now.d);
      const at = p.start + (p.mid / W) * span;
      setView(at - (now.mid / W) * ns, at + (1 - now.mid / W) * ns);
      drag.moved = true;
      return;
    }
    const dx = e.offsetX - drag.x;
    if (Math.abs(dx) > 3) drag.moved = true;
    if (drag.moved) {
      canvas.classList.add("dragging");
      const d = (dx / W) * (drag.end - drag.start);
      setView(drag.start - d, drag.end - d);
    }
  });
  const endPointer = (e) => {
    pointers.delete(e.pointerId);
    canvas.classList.remove("dragging");
    if (drag && !drag.moved && e.type === "pointerup") {
      const gid = pick(e.offsetX, e.offsetY);
      if (gid >= 0) { revealRow(gid); select(gid, { zoom: false }); }
    }
    if (!pointers.size) drag = null;
  };
  canvas.addEventListener("pointerup", endPointer);
  canvas.addEventListener("pointercancel", endPointer);
  $("zoom-all").addEventListener("click", () => setView(0, fullEnd));
  const darkQuery = window.matchMedia("(prefers-color-scheme: dark)");
  if (darkQuery.addEventListener) darkQuery.addEventListener("change", scheduleDraw);

  // Legend.
  {
    const lg = $("legend");
    const names = { token: "token", data: "data", handshake: "handshake", sof: "SOF", special: "SPLIT, PRE", error: "error", "span-tr": "transaction", "span-ct": "control transfer" };
    for (const [v, n] of Object.entries(names)) {
      const i = el("i");
      i.style.background = "var(--" + v + ")";
      lg.append(i, document.createTextNode(n));
    }
    lg.append(document.createTextNode("  -  wheel or pinch zooms, drag pans, a click selects"));
  }

  // ---- Summary --------------------------------------------------------------------------------
  const hex = (n, w) => n.toString(16).padStart(w, "0");
  function filterTo(device, endpoint, errorsOnly, match) {
    state.device = String(device); $("device").value = state.device;
    state.endpoint = endpoint === null ? "" : String(endpoint); $("endpoint").value = state.endpoint;
    state.errorsOnly = !!errorsOnly; $("errors-only").checked = state.errorsOnly;
    applyFilters();
    for (let i = 0; i < vis.length; i++) {
      const gid = order[vis[i]];
      if (viewOf(gid) === TR && (!match || match(gid - off[TR]))) { select(gid); break; }
    }
    listing.focus({ preventScroll: true });
  }
  function linkButton(text, onClick) {
    const b = el("button", "link", text);
    b.type = "button";
    b.addEventListener("click", onClick);
    return b;
  }
  function renderSummary() {
    $("capture").textContent = D.capture;
    $("totals").textContent = D.interface + ", " + D.samples.toLocaleString("en-US") + " samples; " + D.totals;
    const box = $("devices");
    if (!D.devices.length) box.append(el("p", "muted", "No device seen."));
    for (const d of D.devices) {
      const card = el("div", "device");
      card.dataset.address = String(d.address);
      card.append(el("h3", "", "Device " + d.address));
      const dl = el("dl");
      const row = (k, v, cls) => { dl.append(el("dt", "", k)); const dd = el("dd", cls || "", v); dl.append(dd); return dd; };
      if (d.idVendor !== undefined && d.idProduct !== undefined) row("VID:PID", hex(d.idVendor, 4) + ":" + hex(d.idProduct, 4), "vidpid");
      if (d.manufacturer !== undefined) row("manufacturer", d.manufacturer, "string");
      if (d.product !== undefined) row("product", d.product, "string");
      if (d.serialNumber !== undefined) row("serial", d.serialNumber, "string");
      if (d.bcdUSB !== undefined) row("USB", hex(d.bcdUSB, 4));
      if (d.bDeviceClass !== undefined) row("class", "0x" + hex(d.bDeviceClass, 2) + " / 0x" + hex(d.bDeviceSubClass || 0, 2) + " / 0x" + hex(d.bDeviceProtocol || 0, 2));
      if (d.bMaxPacketSize0 !== undefined) row("bMaxPacketSize0", String(d.bMaxPacketSize0));
      if (d.bcdDevice !== undefined) row("bcdDevice", hex(d.bcdDevice, 4));
      if (d.setAddress.length) row("SET_ADDRESS", d.setAddress.join(", "));
      if (d.setConfiguration.length) row("SET_CONFIGURATION", d.setConfiguration.join(", "));
      card.append(dl);
      for (const c of d.configurations || []) {
        card.append(el("div", "", "Configuration " + c.bConfigurationValue + ": " + c.bNumInterfaces + " interface(s), " +
          (c.bMaxPower * 2) + " mA" + (c.bmAttributes & 0x40 ? ", self-powered" : "") + (c.bmAttributes & 0x20 ? ", remote wakeup" : "")));
        const ul = el("ul");
        for (const i of c.interfaces || []) {
          const li = el("li", "", "Interface " + i.bInterfaceNumber + " alt " + i.bAlternateSetting + ": class 0x" + hex(i.bInterfaceClass, 2) +
            " / 0x" + hex(i.bInterfaceSubClass, 2) + " / 0x" + hex(i.bInterfaceProtocol, 2));
          const eul = el("ul");
          for (const e of i.endpoints || []) {
            const type = ["control", "isochronous", "bulk", "interrupt"][e.bmAttributes & 3];
            eul.append(el("li", "", "endpoint 0x" + hex(e.bEndpointAddress, 2) + " " + (e.bEndpointAddress & 0x80 ? "IN" : "OUT") + " " + type +
              ", " + (e.wMaxPacketSize & 0x7ff) + " bytes, interval " + e.bInterval));
          }
          if (eul.children.length) li.append(eul);
          ul.append(li);
        }
        card.append(ul);
      }
      const eps = D.endpoints.filter((e) => e.address === d.address);
      if (eps.length) {
        const tb = el("table", "endpoints");
        const hr = el("tr");
        for (const h of ["endpoint", "type", "transactions", "outcomes", "bytes", "errors"]) hr.append(el("th", "", h));
        tb.append(hr);
        for (const e of eps) {
          const tr = el("tr");
          const dirOk = (t) => e.direction === "control" || (e.direction === "in") === (D.tr.kind[t] === K_IN);
          const td0 = el("td");
          td0.append(linkButton(e.endpoint + " " + e.direction, () => filterTo(d.address, e.endpoint, false, dirOk)));
          tr.append(td0, el("td", "", e.transferType || ""), el("td", "", String(e.transactions)));
          const to = el("td");
          for (const [name, n] of Object.entries(e.outcomes)) {
            const oi = D.outcomes.indexOf(name);
            to.append(linkButton(name + " " + n, () => filterTo(d.address, e.endpoint, false, (t) => D.tr.outcome[t] === oi && dirOk(t))), document.createTextNode(" "));
          }
          tr.append(to, el("td", "", (e.bytesIn ? "in " + e.bytesIn : "") + (e.bytesIn && e.bytesOut ? ", " : "") + (e.bytesOut ? "out " + e.bytesOut : "")));
          const te = el("td");
          const errs = [["CRC5", e.crc5Errors], ["CRC16", e.crc16Errors], ["all", e.errors]].filter(([, n]) => n);
          if (!errs.length) te.append(document.createTextNode("none"));
          for (const [name, n] of errs) {
            te.append(linkButton(name + " " + n, () => filterTo(d.address, e.endpoint, true, (t) => (D.tr.err[t] !== 0) && dirOk(t))), document.createTextNode(" "));
          }
          tr.append(te);
          tb.append(tr);
        }
        card.append(tb);
      }
      box.append(card);
    }
  }

  // ---- Filter controls ------------------------------------------------------------------------
  function setupFilters() {
    const fs = $("views");
    VIEWS.forEach((name, v) => {
      const lab = el("label");
      const cb = el("input");
      cb.type = "checkbox"; cb.id = "view-" + name; cb.checked = state.views[v];
      cb.addEventListener("change", () => { state.views[v] = cb.checked; applyFilters(); });
      lab.append(cb, document.createTextNode(" " + name + " (" + counts[v].toLocaleString("en-US") + ")"));
      fs.append(lab);
    });
    const devices = new Set(), endpoints = new Set();
    for (let t = 0; t < nTr; t++) if (!(trFlags[t] & F_NODEVICE)) { devices.add(trAddr(t)); endpoints.add(trEp(t)); }
    for (const a of [...devices].sort((a, b) => a - b)) $("device").append(new Option(String(a), String(a)));
    for (const e of [...endpoints].sort((a, b) => a - b)) $("endpoint").append(new Option(String(e), String(e)));
    $("device").addEventListener("change", (e) => { state.device = e.target.value; applyFilters(); });
    $("endpoint").addEventListener("change", (e) => { state.endpoint = e.target.value; applyFilters(); });
    $("hide-sof").addEventListener("change", (e) => { state.hideSof = e.target.checked; applyFilters(); });
    $("hide-nak").addEventListener("change", (e) => { state.hideNak = e.target.checked; applyFilters(); });
    $("errors-only").addEventListener("change", (e) => { state.errorsOnly = e.target.checked; applyFilters(); });
    let timer = 0;
    $("search").addEventListener("input", (e) => {
      clearTimeout(timer);
      timer = setTimeout(() => { state.query = e.target.value; applyFilters(); }, 120);
    });
    $("filters").addEventListener("submit", (e) => e.preventDefault());
  }

  // ---- The fragment: #L2:57 names one row -------------------------------------------------------
  function fromHash() {
    const m = /^#(L1|L2|L3|TR|CT):(\d+)$/.exec(location.hash);
    if (!m) return false;
    const v = VIEWS.indexOf(m[1]), i = Number(m[2]);
    if (i >= counts[v]) return false;
    const gid = off[v] + i;
    if (gid === selected) return true;
    revealRow(gid);
    select(gid);
    return true;
  }
  window.addEventListener("hashchange", fromHash);

  renderSummary();
  setupFilters();
  applyFilters();
  setView(0, fullEnd);
  fromHash();
  document.body.dataset.readyMs = String(Math.round(performance.now()));
  document.body.dataset.ready = "1";
})();
