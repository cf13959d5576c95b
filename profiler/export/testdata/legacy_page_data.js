// Runs the data script of a legacy capture page under node with stub
// constructors of its own and prints what the calls carried, one
// tab-separated record a line, for the C++ test to compare with the
// profiler's figures. The page's own constructors and viewer are not run:
// the data script is the text from "var DumpHost" up to the viewer.
//
// usage: node legacy_page_data.js PAGE
'use strict';
const fs = require('fs');
const vm = require('vm');

const page = fs.readFileSync(process.argv[2], 'utf8');
const start = page.indexOf('var DumpHost = ');
const end = page.indexOf('var CSwitchThreads = {');
if (start < 0 || end < 0) {
  console.log('error\tno data script');
  process.exit(1);
}
const data = page.substring(start, page.indexOf('\n', end) + 1);

const out = [];
const stubs = {
  MakeGroup: (id, name, category, numtimers, isgpu, total, average, max, color) =>
      ({id, name, numtimers, isgpu, average, max, color}),
  MakeTimer: (id, name, group, color, colordark, average, max, min, exclaverage, exclmax,
              callaverage, callcount, total, meta, metaagg, metamax) =>
      ({id, name, group, average, max, min, callaverage, callcount, total, meta, metaagg, metamax}),
  MakeTimes: (scale, ts) => ({scale, ts}),
  MakeTimesExtra: (scale, scaleextra, tt, ts) => ({scale, scaleextra, tt, ts}),
  MakeFrame: (id, framestart, frameend, framestartgpu, frameendgpu, ts, tt, ti, tl) =>
      ({framestart, frameend, ts, tt, ti, tl}),
  MakeCounter: (id, parent, sibling, firstchild, level, name, value, minvalue, maxvalue,
                formatted, limit, formattedlimit, format, counterprc, boxprc, historydata) =>
      ({id, name, value, formatted, limit, counterprc, boxprc, history: historydata.length}),
};
const context = vm.createContext(Object.assign({}, stubs));
vm.runInContext(data, context);

const g = context;
out.push(['host', g.DumpHost]);
out.push(['aggregate', g.AggregateInfo.Frames]);
for (const group of g.GroupInfo) out.push(['group', group.id, group.name, group.numtimers]);
for (const t of g.TimerInfo)
  out.push(['timer', t.id, t.name, g.GroupInfo[t.group].name, t.average, t.max, t.min,
            t.callaverage, t.callcount]);
g.ThreadNames.forEach((name, i) => out.push(['thread', i, name, g.ThreadIds[i], g.ThreadGpu[i]]));
for (const c of g.CounterInfo)
  out.push(['counter', c.id, c.name, c.value, c.formatted, c.counterprc, c.boxprc, c.history]);
out.push(['frames', g.Frames.length]);
g.Frames.forEach((frame, f) => {
  if (frame.framestart > frame.frameend) out.push(['error', 'frame ' + f + ' ends before it starts']);
  frame.tt.forEach((types, t) => {
    const ti = frame.ti[t];
    const ts = frame.ts[t].ts;
    if (types.length != ti.length || types.length != ts.length)
      out.push(['error', 'frame ' + f + ' thread ' + t + ' arrays differ in length']);
    // Enters per timer, and every label index pointing at a label.
    types.forEach((type, k) => {
      if (type == 1) out.push(['enter', f, g.ThreadNames[t], g.TimerInfo[ti[k]].name, ts[k]]);
      if (type == 3) out.push(['label', f, g.ThreadNames[t], frame.tl[t][ti[k]]]);
    });
  });
});
for (const row of out) console.log(row.join('\t'));
