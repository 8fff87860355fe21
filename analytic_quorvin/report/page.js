// The report's script: decode the stored arrays, draw the figures, sort tables, switch a batch's series.
"use strict";
(function () {
  const blob = JSON.parse(document.getElementById("report-data").textContent);
  const TYPES = {
    f8: Float64Array, f4: Float32Array, i4: Int32Array, i2: Int16Array, i1: Int8Array,
    u4: Uint32Array, u2: Uint16Array, u1: Uint8Array,
  };
  const CONFIG = { displaylogo: false, responsive: true };
  const decoded = {};

  // Each stored array is decoded once; every trace that names it gets the same typed array.
  function decode(name) {
    if (!(name in decoded)) {
      const stored = blob.arrays[name];
      if ("step" in stored) {
        const values = new Float64Array(stored.n);
        for (let i = 0; i < stored.n; i++) values[i] = stored.start + i * stored.step;
        decoded[name] = values;
      } else {
        const text = atob(stored.bdata);
        const bytes = new Uint8Array(text.length);
        for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
        decoded[name] = new TYPES[stored.dtype](bytes.buffer);
      }
    }
    return decoded[name];
  }

  function resolve(node) {
    if (Array.isArray(node)) return node.map(resolve);
    if (node !== null && typeof node === "object") {
      if ("$array" in node) return decode(node.$array);
      const copy = {};
      for (const [key, value] of Object.entries(node)) copy[key] = resolve(value);
      return copy;
    }
    return node;
  }

  function draw(id, figure) {
    return Plotly.react(id, resolve(figure.data), resolve(figure.layout), CONFIG);
  }

  // Sorting: a click (or Enter) on a header sorts by that column, again to reverse; missing values stay last.
  function sortKey(cell) {
    if (cell.dataset.sort !== undefined) {
      const number = parseFloat(cell.dataset.sort);
      return Number.isNaN(number) ? null : number;
    }
    const text = cell.textContent.trim();
    return text === "–" ? null : text;
  }

  function compare(a, b) {
    if (typeof a === "number" && typeof b === "number") return a - b;
    return String(a).localeCompare(String(b), undefined, { numeric: true });
  }

  function sortTable(table, column, header) {
    const ascending = header.getAttribute("aria-sort") !== "ascending";
    for (const other of table.tHead.rows[0].cells) other.removeAttribute("aria-sort");
    header.setAttribute("aria-sort", ascending ? "ascending" : "descending");
    const body = table.tBodies[0];
    const rows = Array.from(body.rows).map((row) => [sortKey(row.cells[column]), row]);
    rows.sort(([a], [b]) => {
      if (a === null || b === null) return (a === null) - (b === null);
      return ascending ? compare(a, b) : compare(b, a);
    });
    for (const [, row] of rows) body.appendChild(row);
  }

  for (const table of document.querySelectorAll("table.sortable")) {
    Array.from(table.tHead.rows[0].cells).forEach((header, column) => {
      header.addEventListener("click", () => sortTable(table, column, header));
      header.addEventListener("keydown", (event) => {
        if (event.key === "Enter") sortTable(table, column, header);
      });
    });
  }

  const drawn = Object.entries(blob.figures).map(([id, figure]) => draw(id, figure));

  // A batch: one forecast view, redrawn for the series chosen in the selector or the table.
  const batch = blob.batch;
  if (batch) {
    const selector = document.getElementById("series-select");
    const rows = document.querySelectorAll("#series-table tbody tr");
    const show = (index) => {
      const series = batch.series[index];
      selector.value = String(index);
      for (const row of rows) row.classList.toggle("selected", row.dataset.series === String(index));
      const layout = Object.assign({}, batch.layout, { title: { text: series.title } });
      layout.shapes = [Object.assign({}, batch.layout.shapes[0], { x0: series.start, x1: series.end })];
      // A thinned history opens on its stretch drawn whole and the forecast; the others on everything.
      layout.xaxis = Object.assign({}, batch.layout.xaxis, series.xaxis || { autorange: true });
      layout.yaxis = Object.assign({}, batch.layout.yaxis, series.yaxis || { autorange: true });
      return draw("forecast", { data: series.data, layout: layout });
    };
    selector.addEventListener("change", () => show(Number(selector.value)));
    for (const row of rows) {
      if (row.dataset.series !== undefined) row.addEventListener("click", () => show(Number(row.dataset.series)));
    }
    if (batch.series.length > 0) drawn.push(show(0));
  }

  Promise.all(drawn).then(() => {
    document.body.dataset.drawnAfterMs = String(Math.round(performance.now()));
    document.body.dataset.ready = "true";
  });
})();
