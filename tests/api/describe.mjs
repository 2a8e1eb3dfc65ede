// Checks an answer of the hub against the OpenAPI description of the peer
// API: its status must be one the operation lists, its documented headers
// must be there and fit their schemas, its Content-Type must be one the
// answer lists, and its body must fit that content's schema (JSON parsed,
// text as it is); an answer that lists no content has no body.
//
//   const described = new Description(doc);
//   described.check('POST', '/peer/init/', answer);   // throws with every mismatch
import Ajv2020 from 'ajv/dist/2020.js';

// The template of the description's paths that a request path falls under:
// the paths below /peer/init/ are served as /peer/init/.
export function templateOf(path) {
  const p = path.split('?')[0];
  return p.startsWith('/peer/init/') ? '/peer/init/' : p;
}

export class Description {
  constructor(doc) {
    this.doc = doc;
    // Formats (int64) are descriptions for readers; the patterns and
    // bounds are what is checked.
    this.ajv = new Ajv2020({ strict: false, allErrors: true, validateFormats: false });
    this.ajv.addSchema(doc, 'doc');
    this.compiled = new Map();
  }

  // The object at a local reference ("#/components/..."), following $ref.
  resolve(obj) {
    while (obj && obj.$ref) {
      obj = obj.$ref.slice(2).split('/').reduce((o, k) => o[k.replaceAll('~1', '/').replaceAll('~0', '~')], this.doc);
    }
    return obj;
  }

  validator(pointer) {
    if (!this.compiled.has(pointer)) this.compiled.set(pointer, this.ajv.getSchema(`doc#${pointer}`));
    return this.compiled.get(pointer);
  }

  // The operation of method on path's template, or undefined.
  operation(method, path) {
    const item = this.doc.paths[templateOf(path)];
    return item && item[method.toLowerCase()];
  }

  check(method, path, res) {
    const problems = [];
    const esc = (s) => s.replaceAll('~', '~0').replaceAll('/', '~1');
    const op = this.operation(method, path);
    if (!op) throw new Error(`${method} ${path}: no operation in the description`);
    const status = String(res.status);
    if (!op.responses[status]) {
      throw new Error(`${method} ${path}: status ${status} is not described (${Object.keys(op.responses)})`);
    }
    const response = this.resolve(op.responses[status]);
    for (const [name, header] of Object.entries(response.headers || {})) {
      const h = this.resolve(header);
      const value = res.headers[name.toLowerCase()];
      if (value === undefined) {
        if (h.required) problems.push(`header ${name} is missing`);
        continue;
      }
      const key = JSON.stringify(h.schema);
      if (!this.compiled.has(key)) this.compiled.set(key, this.ajv.compile(h.schema));
      const schema = this.compiled.get(key);
      if (!schema(value)) problems.push(`header ${name}: ${JSON.stringify(value)}: ${this.ajv.errorsText(schema.errors)}`);
    }
    const type = res.headers['content-type'];
    const body = res.body.toString('utf8');
    if (!response.content || method === 'HEAD') {
      if (res.body.length) problems.push(`a body of ${res.body.length} bytes where none is described`);
    } else if (!response.content[type]) {
      problems.push(`Content-Type ${JSON.stringify(type)} is not one of ${Object.keys(response.content)}`);
    } else {
      // The schema by its place in the document, so that its references resolve there.
      const where = op.responses[status].$ref
        ? `${op.responses[status].$ref.slice(1)}/content/${esc(type)}/schema`
        : `/paths/${esc(templateOf(path))}/${method.toLowerCase()}/responses/${status}/content/${esc(type)}/schema`;
      const validate = this.validator(where);
      let value = body;
      if (type === 'application/json' || type === 'application/problem+json') {
        try {
          value = JSON.parse(body);
        } catch (e) {
          problems.push(`the body is not JSON: ${e.message}`);
        }
      }
      if (!validate(value)) {
        problems.push(`the body does not fit ${where}: ${this.ajv.errorsText(validate.errors)}: ${body.slice(0, 200)}`);
      }
    }
    if (problems.length) throw new Error(`${method} ${path} -> ${status}:\n  ${problems.join('\n  ')}`);
  }
}
