// The program's command server: where it is, the run's key, and the two ways of sending a
// command. The server runs a command only for a request that carries the key in its
// X-Q58-Key header.

const DEFAULT_PORT = 58189;

const server = {
  port: DEFAULT_PORT,
  base: 'http://127.0.0.1:' + DEFAULT_PORT,
  request: { cache: 'no-store', headers: { 'X-Q58-Key': '' } }
};

export function validPort(value) {
  const port = Number.parseInt(value, 10);
  return port > 0 && port < 65536 ? port : DEFAULT_PORT;
}

// Takes the port and the key from the page's address (URLSearchParams).
export function configureServer(params) {
  server.port = validPort(params.get('http_port'));
  server.base = 'http://127.0.0.1:' + server.port;
  server.request = { cache: 'no-store', headers: { 'X-Q58-Key': params.get('key') || '' } };
}

export function httpPort() {
  return server.port;
}

export function serverBase() {
  return server.base;
}

// The address of one of the server's paths, with its query.
export function serverUrl(path) {
  return server.base + path;
}

// A command's address from PlayerConf.js's table. The card list form carries no table, so
// the addresses of the first load stay; before any load the page's own base serves.
export function address(name, path) {
  const value = globalThis[name];
  return typeof value === 'string' && value.startsWith('http') ? value : server.base + path;
}

// Sends a command whose reply the page reads (a script, a telemetry document, "true" or
// "false"); resolves to the reply text, or null when the server did not answer or
// refused.
export async function send(url) {
  try {
    const reply = await fetch(url, server.request);
    return reply.ok ? await reply.text() : null;
  } catch (error) {
    return null;
  }
}

// Sends a command whose answer may not be final yet: resolves to { text, final }, final
// false for a 202 (the server is still at the work and will answer in full later), or to
// null when the server did not answer or refused.
export async function sendPolled(url) {
  try {
    const reply = await fetch(url, server.request);
    return reply.ok ? { text: await reply.text(), final: reply.status !== 202 } : null;
  } catch (error) {
    return null;
  }
}

// Sends a command that is answered from the document root, usually with a 404. The server
// runs the command before it answers, so any reply means done; resolves to false only
// when none came.
export async function command(url) {
  try {
    await fetch(url, server.request);
    return true;
  } catch (error) {
    return false;
  }
}

// A script of the documents folder, asked for a few times while the server starts.
export async function fetchScript(path, attempts) {
  for (let attempt = 0; attempt < attempts; ++attempt) {
    const body = await send(server.base + path);
    if (body !== null) return body;
    await new Promise((resolve) => setTimeout(resolve, 300 * (attempt + 1)));
  }
  return null;
}

// Runs PlayerConf.js or select0925.js.
export function runScript(source) {
  // Indirect eval: global scope, so the script's assignments become page globals.
  (0, eval)(source);
}
