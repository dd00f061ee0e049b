#!/usr/bin/env node
// A byte-for-byte TCP relay that checks every exchange against the API document with Prism's own
// router and response validator. `prism proxy` itself cannot sit in front of the wire tests: it
// re-encodes JSON bodies both ways (an answer loses its newline but keeps its old Content-Length),
// gives a request without a Content-Type one of its own, answers malformed JSON itself instead of
// passing it on, and counts an undocumented 4xx or 5xx status as a warning only.
//
// Each request must meet an operation of the document (its path and method); each answer must be
// one the operation describes: status, media type, body schema, required headers, and no body
// where the document gives none. Request bodies are not judged: the flows send refused ones on
// purpose, to see the answers.
//
// usage: node wire-check.js <openapi document> <listen port> <upstream port> [summary file]
//
// Prints one line per exchange ("ok ..." or "violation: ..."); on SIGTERM or SIGINT it finishes
// the checks still running, appends "exchanges N violations M" to the summary file and exits.
'use strict';

const fs = require('fs');
const net = require('net');
const path = require('path');
// Prism's router and response validator, loaded without its mocker, which would double the
// start-up time of every relay.
const route = require('@stoplight/prism-http/dist/router').default;
const { validateOutput } = require('@stoplight/prism-http/dist/validator');
const { getHttpOperationsFromSpec } = require('@stoplight/prism-http/dist/utils/operations');

const [documentPath, listenPort, upstreamPort, summaryPath] = process.argv.slice(2);
if (!documentPath || !listenPort || !upstreamPort) {
  process.stderr.write('usage: wire-check.js <openapi document> <listen port> <upstream port> [summary file]\n');
  process.exit(2);
}

let exchanges = 0;
let violations = 0;
const pending = new Set();

function report(line) {
  process.stdout.write(line + '\n');
}

// Splits one direction of an HTTP/1.1 stream into messages. Only well-formed messages are
// followed; anything else stops the parser and is kept in `failed` for the caller to report.
// A request is handed over once its head is read (onHead), since the service may answer before
// the body is all sent; every message is handed over again once complete (onMessage).
class MessageParser {
  constructor(isResponse, { onHead = () => {}, onMessage, requestMethod = () => undefined }) {
    this.isResponse = isResponse;
    this.onHead = onHead;
    this.onMessage = onMessage;
    this.requestMethod = requestMethod;
    this.buf = Buffer.alloc(0);
    this.state = 'head';
    this.message = null;
    this.parts = [];
    this.left = 0;
    this.failed = null;
  }

  push(chunk) {
    if (this.failed) return;
    this.buf = this.buf.length > 0 ? Buffer.concat([this.buf, chunk]) : chunk;
    try {
      while (this.step()) {}
    } catch (e) {
      this.failed = e.message;
    }
  }

  // The peer closed its side: a body that runs until the close is complete now.
  end() {
    if (this.failed || this.state !== 'close') return;
    this.parts.push(this.buf);
    this.buf = Buffer.alloc(0);
    this.finish();
  }

  finish() {
    const message = this.message;
    message.body = Buffer.concat(this.parts);
    message.complete = true;
    this.message = null;
    this.parts = [];
    this.state = 'head';
    this.onMessage(message);
  }

  step() {
    switch (this.state) {
      case 'head':
        return this.head();
      case 'length': {
        const take = Math.min(this.left, this.buf.length);
        if (take === 0 && this.left > 0) return false;
        this.parts.push(this.buf.subarray(0, take));
        this.buf = this.buf.subarray(take);
        this.left -= take;
        if (this.left > 0) return false;
        this.finish();
        return true;
      }
      case 'chunked': {
        const lineEnd = this.buf.indexOf('\r\n');
        if (lineEnd < 0) return false;
        const size = parseInt(this.buf.subarray(0, lineEnd).toString('latin1'), 16);
        if (Number.isNaN(size)) throw new Error('malformed chunk size');
        if (size === 0) {
          // Trailers, if any, end with an empty line.
          const end = this.buf.indexOf('\r\n\r\n', lineEnd);
          if (end < 0) return false;
          this.buf = this.buf.subarray(end + 4);
          this.finish();
          return true;
        }
        if (this.buf.length < lineEnd + 2 + size + 2) return false;
        this.parts.push(Buffer.from(this.buf.subarray(lineEnd + 2, lineEnd + 2 + size)));
        this.buf = this.buf.subarray(lineEnd + 2 + size + 2);
        return true;
      }
      default:
        return false;  // 'close': the body runs until the peer closes
    }
  }

  head() {
    const headEnd = this.buf.indexOf('\r\n\r\n');
    if (headEnd < 0) return false;
    const lines = this.buf.subarray(0, headEnd).toString('latin1').split('\r\n');
    this.buf = this.buf.subarray(headEnd + 4);
    const first = lines[0].split(' ');
    const headers = {};
    for (const line of lines.slice(1)) {
      const colon = line.indexOf(':');
      if (colon <= 0) throw new Error(`malformed header line ${JSON.stringify(line)}`);
      const name = line.slice(0, colon).trim().toLowerCase();
      const value = line.slice(colon + 1).trim();
      headers[name] = name in headers ? `${headers[name]},${value}` : value;
    }
    const message = { headers, body: Buffer.alloc(0), complete: false };
    if (this.isResponse) {
      if (!/^HTTP\/1\.[01]$/.test(first[0])) throw new Error(`malformed status line ${lines[0]}`);
      message.status = Number(first[1]);
    } else {
      if (first.length !== 3) throw new Error(`malformed request line ${lines[0]}`);
      [message.method, message.target] = first;
    }
    this.message = message;
    const te = (headers['transfer-encoding'] || '').toLowerCase();
    const noBody =
      this.isResponse &&
      (message.status < 200 || message.status === 204 || message.status === 304 ||
        this.requestMethod() === 'HEAD');
    if (!this.isResponse) this.onHead(message);
    if (noBody) {
      this.finish();
    } else if (te === 'chunked') {
      this.state = 'chunked';
    } else if (te !== '') {
      throw new Error(`transfer coding ${te} cannot be followed`);
    } else if ('content-length' in headers) {
      const length = Number(headers['content-length']);
      if (!Number.isSafeInteger(length) || length < 0) throw new Error('malformed Content-Length');
      this.left = length;
      this.state = 'length';
    } else if (this.isResponse) {
      this.state = 'close';
    } else {
      this.finish();
    }
    return true;
  }
}

function isJSON(contentType) {
  return /^application\/([^;]*\+)?json\s*(;|$)/i.test(contentType || '');
}

// The checks Prism leaves out: a response the document gives no content may carry no body.
function missingContentViolations(resource, status, body) {
  const documented =
    resource.responses.find(r => r.code === String(status)) ||
    resource.responses.find(r => r.code === `${String(status)[0]}XX`) ||
    resource.responses.find(r => r.code === 'default');
  if (!documented || (documented.contents && documented.contents.length > 0)) return [];
  return body.length > 0 ? [`a ${status} answer has no content in the document, yet carries ${body.length} bytes`] : [];
}

async function main() {
  const operations = await getHttpOperationsFromSpec(path.resolve(documentPath));
  function check(request, response) {
    const url = new URL(request.target, 'http://localhost');
    const query = {};
    for (const key of url.searchParams.keys()) query[key] = url.searchParams.getAll(key);
    const input = { method: request.method.toLowerCase(), url: { path: url.pathname, query } };
    const problems = [];
    let responseBody = response.body.toString('utf8');
    if (response.status !== 204 && isJSON(response.headers['content-type'])) {
      try {
        responseBody = JSON.parse(responseBody);
      } catch (e) {
        problems.push(`the body is not JSON: ${e.message}`);
      }
    }
    const routed = route({ resources: operations, input });
    if (routed._tag === 'Left') {
      problems.push(`no operation in the document: ${routed.left.message || routed.left.name}`);
    } else {
      const resource = routed.right;
      const output = { statusCode: response.status, headers: response.headers, body: responseBody };
      const validated = validateOutput({ resource, element: output });
      // Every finding counts: Prism itself takes an undocumented 4xx or 5xx for a warning only.
      if (validated._tag === 'Left') {
        for (const v of validated.left) problems.push(`${(v.path || []).join('.') || 'response'}: ${v.message}`);
      }
      problems.push(...missingContentViolations(resource, response.status, response.body));
    }
    const what = `${request.method} ${request.target} -> ${response.status}`;
    exchanges++;
    if (problems.length > 0) {
      violations++;
      for (const p of problems) report(`violation: ${what}: ${p}`);
      report(`  answer: ${JSON.stringify(response.body.toString('utf8').slice(0, 300))}`);
    } else {
      report(`ok ${what}`);
    }
  }

  const server = net.createServer(client => {
    const upstream = net.connect(Number(upstreamPort), '127.0.0.1');
    const requests = [];
    let unfollowed = false;
    const note = why => {
      if (unfollowed) return;
      unfollowed = true;
      violations++;
      report(`violation: exchange cannot be followed: ${why}`);
    };
    const requestParser = new MessageParser(false, { onHead: m => requests.push(m), onMessage: () => {} });
    const responseParser = new MessageParser(true, {
      onMessage: m => {
        if (m.status >= 100 && m.status < 200) return;  // interim answers pair with nothing
        const request = requests.shift();
        if (!request) return note(`an answer ${m.status} to no request`);
        const done = Promise.resolve().then(() => check(request, m)).catch(e => {
          violations++;
          report(`violation: ${request.method} ${request.target}: the check failed: ${e.stack}`);
        });
        pending.add(done);
        done.finally(() => pending.delete(done));
      },
      requestMethod: () => (requests[0] ? requests[0].method : undefined),
    });
    client.on('data', d => {
      upstream.write(d);
      requestParser.push(d);
      if (requestParser.failed) note(requestParser.failed);
    });
    upstream.on('data', d => {
      client.write(d);
      responseParser.push(d);
      if (responseParser.failed) note(responseParser.failed);
    });
    client.on('end', () => upstream.end());
    upstream.on('end', () => {
      responseParser.end();
      client.end();
    });
    client.on('error', () => upstream.destroy());
    upstream.on('error', () => client.destroy());
    client.on('close', () => upstream.destroy());
    upstream.on('close', () => client.destroy());
  });

  const stop = async () => {
    server.close();
    await Promise.allSettled([...pending]);
    const line = `exchanges ${exchanges} violations ${violations}`;
    report(line);
    if (summaryPath) fs.appendFileSync(summaryPath, line + '\n');
    process.exit(violations > 0 ? 1 : 0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  server.listen(Number(listenPort), '127.0.0.1', () => report(`listening on ${listenPort}`));
}

main().catch(e => {
  process.stderr.write(`wire-check: ${e.stack}\n`);
  process.exit(2);
});
