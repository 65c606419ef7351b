'use strict';
// Runs an ONNX file with ONNX Runtime, as an outside consumer would, so the
// test suite can compare the exporter's graphs with the modules they came
// from.
//
//   node run_model.js MODEL.onnx FEEDS.json OUT.json
//
// FEEDS.json: a list of cases, each {"<input name>": {"type": "float32" |
// "float64", "dims": [...], "data": [...]}, ...}. OUT.json receives
// {"inputs": [...], "outputs": [...], "results": [{"<output>": {"dims",
// "data"}}, ...]} in case order.
const fs = require('fs');
const ort = require('onnxruntime-node');

const ARRAYS = { float32: Float32Array, float64: Float64Array };

async function main() {
  const [modelPath, feedsPath, outPath] = process.argv.slice(2);
  if (!modelPath || !feedsPath || !outPath) {
    throw new Error('usage: node run_model.js MODEL.onnx FEEDS.json OUT.json');
  }
  const cases = JSON.parse(fs.readFileSync(feedsPath, 'utf8'));
  const session = await ort.InferenceSession.create(modelPath, { executionProviders: ['cpu'] });
  const results = [];
  for (const c of cases) {
    const feeds = {};
    for (const [name, t] of Object.entries(c)) {
      const Arr = ARRAYS[t.type];
      if (!Arr) throw new Error(`input ${name}: unsupported type ${t.type}`);
      feeds[name] = new ort.Tensor(t.type, Arr.from(t.data), t.dims);
    }
    const out = await session.run(feeds);
    const row = {};
    for (const name of session.outputNames) {
      row[name] = { dims: Array.from(out[name].dims), data: Array.from(out[name].data) };
    }
    results.push(row);
  }
  fs.writeFileSync(outPath, JSON.stringify({
    inputs: session.inputNames, outputs: session.outputNames, results,
  }));
}

main().catch((err) => {
  console.error(err && err.stack ? err.stack : String(err));
  process.exit(1);
});
