// Types of `brasswick/encoding` imported as an ES module.
export * from './index.js';
import entry = require('./index.js');
export default entry;
