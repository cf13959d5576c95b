// The tests' viewer of the profiler's capture pages, served as the
// "pelmeter.js" asset. On a viewer page it runs InitDataImpl (the page's
// data script) with constructors of its own and renders a table of the
// groups and timers (name, average, max, calls), the labels of the last
// frame and the frame count. On a compressed page it decodes the image from
// the first comment and the tools script from the second, runs the tools
// script and shows the image's magic, size and frame count. Every text goes
// into the document as text, never as markup.
var PelmeterErrors = [];
window.onerror = function (message) {
  PelmeterErrors.push(String(message));
  PelmeterReport();
};

function MakeGroup(id, name, category, numtimers, isgpu, total, average, max, color) {
  return {id: id, name: name, category: category, numtimers: numtimers, isgpu: isgpu,
          total: total, average: average, max: max, color: color};
}
function MakeTimer(id, name, group, color, colordark, average, max, min, exclaverage, exclmax,
                   callaverage, callcount, total, meta, metaagg, metamax) {
  return {id: id, name: name, group: group, color: color, colordark: colordark,
          average: average, max: max, min: min, exclaverage: exclaverage, exclmax: exclmax,
          callaverage: callaverage, callcount: callcount, total: total, meta: meta,
          metaagg: metaagg, metamax: metamax};
}
// A tick as the data script writes it: a number, or a big integer for the
// values an extended entry carries. A tick logged just before its thread's
// reference comes as the 64-bit form of a small negative number.
function TickValue(v) {
  var n = Number(v);
  return n >= 9223372036854775808 ? n - 18446744073709551616 : n;
}
function MakeTimes(scale, ts) {
  var out = new Array(ts.length);
  for (var i = 0; i < ts.length; ++i) out[i] = TickValue(ts[i]) * scale;
  return out;
}
// Entries whose type has the top bit set carry raw values, not ticks.
function MakeTimesType(scale, tt, ts) {
  var out = new Array(ts.length);
  for (var i = 0; i < ts.length; ++i) out[i] = tt[i] <= 127 ? TickValue(ts[i]) * scale : ts[i];
  return out;
}
function MakeTimesExtra(scale, scaleextra, tt, ts) {
  var out = new Array(ts.length);
  for (var i = 0; i < ts.length; ++i)
    out[i] = tt[i] <= 127 ? TickValue(ts[i]) * (tt[i] == 4 ? scaleextra : scale) : ts[i];
  return out;
}
function MakeFrame(id, framestart, frameend, framestartgpu, frameendgpu, ts, tt, ti, tl, paused,
                   incomplete, cpufreq, usedmemorymb, freememorymb, allocmsecs, allocs, freemsecs,
                   frees, cpu_waits_for_gpu, jobs_finished_ms, render_finished_ms, gpu_time_ms) {
  return {id: id, framestart: framestart, frameend: frameend, ts: ts, tt: tt, ti: ti, tl: tl,
          paused: paused, incomplete: incomplete};
}
function MakeCounter(id, parent, sibling, firstchild, level, name, value, minvalue, maxvalue,
                     formatted, limit, formattedlimit, format, counterprc, boxprc, historydata) {
  return {id: id, name: name, value: value, formatted: formatted, limit: limit,
          format: format, history: historydata};
}

var S = {};
var PelmeterResult = {};

function PelmeterReport() {
  if (!document.body) return;
  var node = document.getElementById('pelmeter');
  if (!node) {
    node = document.createElement('div');
    node.id = 'pelmeter';
    document.body.appendChild(node);
  }
  node.setAttribute('data-script-error',
                    PelmeterErrors.length ? PelmeterErrors.join(' | ') : '<none>');
  for (var key in PelmeterResult) node.setAttribute('data-' + key, String(PelmeterResult[key]));
}

function PelmeterWhenReady(run) {
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', run);
  else run();
}

function PelmeterCell(row, className, text) {
  var cell = document.createElement('td');
  cell.className = className;
  cell.textContent = text;
  row.appendChild(cell);
}

function PelmeterRenderViewerPage() {
  if (typeof InitDataImpl !== 'function') throw new Error('no InitDataImpl');
  InitDataImpl();
  var table = document.createElement('table');
  table.id = 'timers';
  for (var g = 0; g < GroupInfo.length; ++g) {
    var row = document.createElement('tr');
    row.className = 'group';
    PelmeterCell(row, 'name', GroupInfo[g].name);
    PelmeterCell(row, 'average', GroupInfo[g].average.toFixed(4));
    PelmeterCell(row, 'max', GroupInfo[g].max.toFixed(4));
    PelmeterCell(row, 'calls', '');
    table.appendChild(row);
  }
  for (var t = 0; t < TimerInfo.length; ++t) {
    var timer = TimerInfo[t];
    var row = document.createElement('tr');
    row.className = 'timer';
    PelmeterCell(row, 'name', timer.name);
    PelmeterCell(row, 'average', timer.average.toFixed(4));
    PelmeterCell(row, 'max', timer.max.toFixed(4));
    PelmeterCell(row, 'calls', String(timer.callcount));
    table.appendChild(row);
  }
  var labels = document.createElement('ul');
  labels.id = 'labels';
  if (Frames.length) {
    var tl = Frames[Frames.length - 1].tl;
    for (var i = 0; i < tl.length; ++i) {
      for (var j = 0; j < tl[i].length; ++j) {
        if (tl[i][j] === null) continue;
        var item = document.createElement('li');
        item.textContent = tl[i][j];
        labels.appendChild(item);
      }
    }
  }
  document.body.appendChild(table);
  document.body.appendChild(labels);
  PelmeterResult.form = 'viewer';
  PelmeterResult.frames = Frames.length;
  PelmeterResult.timers = TimerInfo.length;
}

function PelmeterBytes(text) {
  var binary = atob(text);
  var bytes = new Uint8Array(binary.length);
  for (var i = 0; i < binary.length; ++i) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

// A block: u32 size, u32 zlib length, the zlib stream (DecompressionStream's
// "deflate" reads zlib's format).
async function PelmeterInflate(text) {
  var block = PelmeterBytes(text);
  var view = new DataView(block.buffer);
  var size = view.getUint32(0, true);
  var length = view.getUint32(4, true);
  var stream = new Blob([block.subarray(8, 8 + length)]).stream()
                   .pipeThrough(new DecompressionStream('deflate'));
  var bytes = new Uint8Array(await new Response(stream).arrayBuffer());
  if (bytes.length !== size) throw new Error('inflated ' + bytes.length + ' of ' + size);
  return bytes;
}

async function PelmeterRenderCompressedPage() {
  var first = document.childNodes[0];
  var second = document.childNodes[1];
  var magic = first.data.substring(0, 4);
  var rest = await PelmeterInflate(first.data.substring(4));
  var image = new Uint8Array(8 + rest.length);
  for (var i = 0; i < 4; ++i) image[4 + i] = magic.charCodeAt(i);
  image.set(rest, 8);
  var header = new DataView(image.buffer);
  var tools = new TextDecoder().decode(await PelmeterInflate(second.data));
  (0, eval)(tools);
  PelmeterResult.form = 'compressed';
  PelmeterResult.magic = magic;
  PelmeterResult.size = image.length;
  PelmeterResult.frames = header.getUint32(124, true);
  PelmeterResult.version = header.getUint32(8, true);
  PelmeterResult.tools = typeof PelmeterToolsMarker === 'string' ? PelmeterToolsMarker : '<none>';
}

PelmeterWhenReady(function () {
  var first = document.childNodes[0];
  var compressed = first && first.nodeType === Node.COMMENT_NODE &&
                   first.data.substring(0, 4) === 'P3LM';
  var done = function () { PelmeterResult.done = 1; PelmeterReport(); };
  var failed = function (error) { PelmeterErrors.push(String(error)); done(); };
  if (compressed) {
    PelmeterRenderCompressedPage().then(done, failed);
  } else {
    try { PelmeterRenderViewerPage(); } catch (error) { PelmeterErrors.push(String(error)); }
    done();
  }
});
