// The page's modules flow one way: each imports only modules of lower layers, so no import
// goes up and no ring of imports forms. A new module has to be given its layer here.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

const PAGE = new URL('../../../web/page/', import.meta.url).pathname;

// Bottom to top. A module may import modules of the layers below its own only; views never
// import one another, and main.js alone wires views to actions.
const LAYERS = [
  ['leaves', ['store', 'server', 'dom', 'texts', 'keys', 'route', 'clock']],
  ['helpers over the store', ['units', 'layout', 'recordings', 'marks', 'eventdata']],
  ['views', ['list', 'timeline', 'chart', 'map', 'telemetry', 'events', 'transportbar']],
  ['session', ['session']],
  ['sources', ['conf', 'ts', 'routes', 'eventfeed', 'settings', 'covers']],
  ['raw player', ['raw']],
  ['playback', ['playback']],
  ['actions', ['open', 'export', 'backup', 'snapshot']],
  ['input', ['controls']],
  ['wiring', ['main']]
];

// The relative modules a source imports or re-exports from, static or dynamic.
export function importsOf(source) {
  const found = new Set();
  const patterns = [
    /^\s*(?:import|export)\s[^;()]*?\bfrom\s*['"](\.{1,2}\/[^'"]+)['"]/gm,
    /^\s*import\s*['"](\.{1,2}\/[^'"]+)['"]/gm,
    /\bimport\(\s*['"](\.{1,2}\/[^'"]+)['"]\s*\)/g
  ];
  for (const pattern of patterns)
    for (const match of source.matchAll(pattern)) found.add(match[1].replace(/^\.\//, '').replace(/\.js$/, ''));
  return [...found];
}

// The faults of an import graph ({ module: [imported modules] }) against layers: modules
// without a layer, imports of unknown modules, imports that do not go down, and rings.
export function faultsOf(graph, layers) {
  const faults = [];
  const layerOf = new Map();
  layers.forEach(([, modules], level) => modules.forEach((m) => layerOf.set(m, level)));
  for (const [module, imports] of Object.entries(graph)) {
    if (!layerOf.has(module)) faults.push(`${module}.js has no layer`);
    for (const target of imports) {
      if (!(target in graph)) faults.push(`${module}.js imports ${target}.js, which is no module of the page`);
      else if (layerOf.has(module) && layerOf.has(target) && layerOf.get(target) >= layerOf.get(module)) {
        const [name] = layers[layerOf.get(target)];
        faults.push(`${module}.js imports ${target}.js of layer "${name}", not below its own`);
      }
    }
  }
  // Rings, found by a depth-first walk: an import back to a module on the walk's path.
  const done = new Set();
  const path = [];
  const walk = (module) => {
    const at = path.indexOf(module);
    if (at >= 0) {
      faults.push('ring: ' + [...path.slice(at), module].map((m) => m + '.js').join(' → '));
      return;
    }
    if (done.has(module) || !(module in graph)) return;
    path.push(module);
    for (const target of graph[module]) walk(target);
    path.pop();
    done.add(module);
  };
  for (const module of Object.keys(graph).sort()) walk(module);
  return faults;
}

function pageGraph() {
  const graph = {};
  for (const file of readdirSync(PAGE).filter((f) => f.endsWith('.js')).sort())
    graph[file.replace(/\.js$/, '')] = importsOf(readFileSync(join(PAGE, file), 'utf8'));
  return graph;
}

test('the page\'s modules import only down their layers, without a ring', () => {
  const graph = pageGraph();
  assert.ok(Object.keys(graph).length > 20, 'the page\'s modules were read');
  assert.ok(graph.main.includes('store') && graph.list.includes('store'), 'the imports were read');
  assert.deepEqual(faultsOf(graph, LAYERS), []);
  // Every declared module exists, so the table does not go stale.
  for (const [, modules] of LAYERS) for (const m of modules) assert.ok(m in graph, `${m}.js is declared but missing`);
});

test('the import reader finds every form of import and nothing else', () => {
  const source = [
    "import { a } from './a.js';",
    "import * as b from './b.js';",
    "import {\n  c1,\n  c2\n} from \"./c.js\";",
    "export { d } from './d.js';",
    "export * from './e.js';",
    "import './f.js';",
    "const g = await import('./g.js');",
    "import { h } from 'node:test';",
    "// import { z } from './commented.js'",
    "export function later() { return 'text from \\'./no.js\\''; }"
  ].join('\n');
  assert.deepEqual(importsOf(source).sort(),
    ['a', 'b', 'c', 'd', 'e', 'f', 'g']);
});

test('the checker names rings, upward imports, imports within a layer and unplaced modules', () => {
  const layers = [['low', ['store']], ['views', ['list', 'map']], ['top', ['main']]];
  const cases = [
    { graph: { store: [], list: ['store'], map: ['store'], main: ['list', 'map'] }, faults: [] },
    { graph: { store: ['main'], list: [], map: [], main: [] },
      faults: ['store.js imports main.js of layer "top", not below its own'] },
    { graph: { store: [], list: ['map'], map: [], main: [] },
      faults: ['list.js imports map.js of layer "views", not below its own'] },
    { graph: { store: [], list: [], map: [], main: ['extra'], extra: [] },
      faults: ['extra.js has no layer'] },
    { graph: { store: [], list: [], map: [], main: ['gone'] },
      faults: ['main.js imports gone.js, which is no module of the page'] },
    { graph: { store: [], list: ['map'], map: ['main'], main: ['list'] },
      faults: ['list.js imports map.js of layer "views", not below its own',
        'map.js imports main.js of layer "top", not below its own',
        'ring: list.js → map.js → main.js → list.js'] }
  ];
  for (const { graph, faults } of cases) assert.deepEqual(faultsOf(graph, layers), faults, JSON.stringify(graph));
});
