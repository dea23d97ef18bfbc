'use strict';
// Child process of server_memory.test.js: a local HTTP server that splits
// each request body into tokens in one of three ways, and a client that
// sends it `requests` bodies of 50 KB one after the other. Prints the peak
// resident memory seen after each response, in bytes.
const http = require('node:http');
const brasswick = require(process.env.BRASSWICK_ADDON || '../..');

const [mode, requests] = [process.argv[2], Number(process.argv[3])];
const bpe = brasswick.cl100KBase();
const handlers = {
  exhaust: (text) => { let n = 0; for (const token of bpe.splitByTokenOrdinaryIter(text)) n += token.length > 0; return n; },
  first: (text) => bpe.splitByTokenOrdinaryIter(text).next().value.length,
  array: (text) => bpe.splitByTokenOrdinary(text).length,
};
const handle = handlers[mode];

// Words of varied length in a fixed pseudo-random order.
const WORDS = ['the', 'tokenizer', 'splits', 'every', 'body', 'into', 'strings', 'of', 'varied', 'length,',
  'numbers', '12345', 'and', 'punctuation!', 'Capitalised', 'words', 'appear', 'too.', '\n', 'résumé', 'naïve'];
let seed = 7;
const random = () => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed; };
function body(index) {
  const words = [`request ${index}`];
  for (let bytes = 0; bytes < 50_000;) {
    const word = WORDS[random() % WORDS.length];
    words.push(word);
    bytes += word.length + 1;
  }
  return words.join(' ');
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (chunk) => chunks.push(chunk));
  req.on('end', () => res.end(String(handle(Buffer.concat(chunks).toString('utf8')))));
});

server.listen(0, '127.0.0.1', async () => {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const { port } = server.address();
  let peak = 0;
  for (let index = 0; index < requests; index += 1) {
    const payload = body(index);
    await new Promise((resolve, reject) => {
      const req = http.request({ host: '127.0.0.1', port, method: 'POST', agent }, (res) => {
        res.resume();
        res.on('end', resolve);
      });
      req.on('error', reject);
      req.end(payload);
    });
    peak = Math.max(peak, process.memoryUsage().rss);
  }
  agent.destroy();
  server.close();
  process.stdout.write(`${peak}\n`);
});
