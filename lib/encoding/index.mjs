// `import { Encoding } from 'brasswick/encoding'`: the CommonJS module, re-exported.
import entry from './index.js';

export const { Encoding, modelInfo, registerModel } = entry;
export default entry;
