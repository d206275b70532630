// Starts the real server on a free loopback port with its own data folder, and
// drives the console in Debian's headless Chromium.
import { spawn } from 'node:child_process';
import { mkdir, mkdtemp, rm } from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

export const ADMIN_PASSWORD = 'clave-de-prueba-1';

const ARTIFACTS = path.join(path.dirname(fileURLToPath(import.meta.url)), 'artifacts');
const STARTUP_MS = 20000;
const STOP_MS = 10000;

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

async function healthy(url) {
  try {
    const response = await fetch(`${url}/healthz`, { signal: AbortSignal.timeout(1000) });
    return response.status === 200;
  } catch {
    return false;
  }
}

// Polls until the server answers its health probe, it exits, or time runs out.
async function waitUntilServing(url, exited) {
  const deadline = Date.now() + STARTUP_MS;
  while (Date.now() < deadline && exited.code === undefined) {
    if (await healthy(url)) return true;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return false;
}

function serverEnvironment(port, baseDir, settings) {
  const env = Object.fromEntries(Object.entries(process.env).filter(([key]) => !key.startsWith('PARKING_')));
  return {
    ...env,
    PARKING_ADDR: `127.0.0.1:${port}`,
    PARKING_BASE_DIR: baseDir,
    PARKING_OPEN_BROWSER: 'false',
    PARKING_ADMIN_PASSWORD: ADMIN_PASSWORD,
    ...settings,
  };
}

async function stopProcess(child, exited) {
  if (exited.code !== undefined) return;
  const gone = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), STOP_MS);
  await gone;
  clearTimeout(timer);
}

// settings: further PARKING_ variables for this server.
export async function startServer(settings = {}) {
  const binary = process.env.PARKING_BINARY;
  assert.ok(binary, 'PARKING_BINARY must name the built server');
  let output = '';
  // The free port is only reserved until the probe closes it; another process
  // may take it first, so a failed start is tried again on a new port.
  for (let attempt = 0; attempt < 3; attempt += 1) {
    const baseDir = await mkdtemp(path.join(os.tmpdir(), 'parking-browser-'));
    const port = await freePort();
    const child = spawn(binary, [], { env: serverEnvironment(port, baseDir, settings), stdio: ['ignore', 'pipe', 'pipe'] });
    const exited = {};
    child.once('exit', (code, signal) => {
      exited.code = code ?? signal;
    });
    output = '';
    child.stdout.on('data', (chunk) => {
      output += chunk;
    });
    child.stderr.on('data', (chunk) => {
      output += chunk;
    });
    const url = `http://127.0.0.1:${port}`;
    if (await waitUntilServing(url, exited)) {
      return {
        url,
        async stop() {
          await stopProcess(child, exited);
          await rm(baseDir, { recursive: true, force: true });
        },
      };
    }
    await stopProcess(child, exited);
    await rm(baseDir, { recursive: true, force: true });
  }
  throw new Error(`the server did not start:\n${output}`);
}

export function launchBrowser() {
  // launch() gives every browser a fresh temporary profile.
  return chromium.launch({
    executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  });
}

// Opens the console in a context of its own (its own cookies) and records
// every script error of the page.
export async function openConsole(browser, server, { viewport = { width: 1400, height: 950 } } = {}) {
  const context = await browser.newContext({ baseURL: server.url, viewport, locale: 'es-MX' });
  context.setDefaultTimeout(10000);
  const page = await context.newPage();
  page.scriptErrors = [];
  page.on('pageerror', (error) => page.scriptErrors.push(error.message));
  await page.goto('/');
  return page;
}

export async function logIn(page, username = 'admin', password = ADMIN_PASSWORD) {
  await page.fill('#loginUsername', username);
  await page.fill('#loginPassword', password);
  await page.click('#loginForm button[type=submit]');
  await page.locator('#appView').waitFor({ state: 'visible' });
}

export async function signedIn(browser, server, options) {
  const page = await openConsole(browser, server, options);
  await logIn(page);
  return page;
}

export async function finish(page) {
  assert.deepEqual(page.scriptErrors, []);
  await page.context().close();
}

// Calls the server with the page's log-in, as the console's own requests do.
export function apiCall(page, method, url, body) {
  return page.evaluate(async ({ method, url, body }) => {
    const response = await fetch(url, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    return { status: response.status, data: text ? JSON.parse(text) : null };
  }, { method, url, body });
}

export async function waitForToast(page, text, { error = false } = {}) {
  const toast = page.locator('#toast', { hasText: text });
  await toast.waitFor({ state: 'visible' });
  assert.equal(await toast.evaluate((box) => box.classList.contains('error')), error, `toast "${text}"`);
}

export async function screenshot(page, name) {
  await mkdir(ARTIFACTS, { recursive: true });
  // The backdrop of an open dialog covers only the window, so such a view is
  // taken as the window shows it.
  const dialogOpen = (await page.locator('dialog[open]').count()) > 0;
  await page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`), fullPage: !dialogOpen });
}
