import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  apiCall, finish, launchBrowser, logIn, openConsole, screenshot, signedIn, startServer, waitForToast,
} from './support.js';

let server;
let browser;

before(async () => {
  [server, browser] = await Promise.all([startServer(), launchBrowser()]);
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

async function openAdministration(page) {
  await page.click('#tabAdmin');
  await page.locator('#barrierList li').first().waitFor();
}

function laneRow(page, name) {
  return page.locator('#barrierList li', { has: page.locator('strong', { hasText: name }) });
}

// The body that saves a lane as the snapshot shows it.
function laneInput({ id, password_set, camera_password_set, ...fields }) {
  return fields;
}

async function lane(page, name) {
  const { data } = await apiCall(page, 'GET', '/api/admin');
  return data.barriers.find((item) => item.name === name);
}

test('settings are saved with the rate in cents and the currency in capitals', async () => {
  const page = await signedIn(browser, server);
  await openAdministration(page);
  assert.equal(await page.inputValue('#settingsForm [name=rate]'), '20.00');

  await page.fill('#settingsForm [name=facility_name]', '  Plaza Norte ');
  await page.fill('#settingsForm [name=rate]', '12.5');
  await page.fill('#settingsForm [name=currency]', 'mxn');
  await page.click('#settingsForm button[type=submit]');
  await waitForToast(page, 'Configuración guardada');

  const { data } = await apiCall(page, 'GET', '/api/admin');
  assert.deepEqual(
    { ...data.settings },
    { facility_name: 'Plaza Norte', currency: 'MXN', rate_cents: 1250, free_minutes: 10, exit_grace_minutes: 15 },
  );
  await page.locator('#facilityName', { hasText: 'Plaza Norte' }).waitFor();
  assert.equal(await page.textContent('#statRate'), '$12.50 por hora · 10 min libres');
  await screenshot(page, 'admin');
  await finish(page);
});

test('without an enabled exit lane the exit controls stay disabled; a lane without printer warns on entry', async () => {
  const page = await signedIn(browser, server);
  const exitMain = await lane(page, 'Salida principal');
  const noPrinter = { name: 'Entrada sin impresora', direction: 'entry', mode: 'simulate', printer_mode: 'none', enabled: true };
  assert.equal((await apiCall(page, 'PUT', '/api/admin/barriers/exit-main', { ...laneInput(exitMain), enabled: false })).status, 200);
  assert.equal((await apiCall(page, 'POST', '/api/admin/barriers', noPrinter)).status, 201);
  await page.click('#refreshButton');

  await page.locator('#exitForm option', { hasText: 'Sin barreras activas' }).waitFor({ state: 'attached' });
  assert.equal(await page.textContent('#qrForm select'), 'Sin barreras activas');
  for (const button of ['#exitForm button[type=submit]', '#qrForm button[type=submit]', '#openExitGate']) {
    assert.ok(await page.locator(button).isDisabled(), button);
  }
  assert.ok(await page.locator('#openEntryGate').isEnabled());

  await page.selectOption('#entryForm select', { label: 'Entrada sin impresora' });
  await page.fill('#entryForm input', 'WRN777');
  await page.click('#entryForm button[type=submit]');
  await waitForToast(page, 'carril sin impresora de boletos', { error: true });
  await page.locator('#ticketPlate', { hasText: 'WRN777' }).waitFor();
  await page.keyboard.press('Escape');
  assert.equal(await page.inputValue('#entryForm select'), (await lane(page, 'Entrada sin impresora')).id, 'the chosen lane stays chosen');

  await apiCall(page, 'PUT', '/api/admin/barriers/exit-main', laneInput(exitMain));
  await apiCall(page, 'DELETE', `/api/admin/barriers/${(await lane(page, 'Entrada sin impresora')).id}`);
  await finish(page);
});

test('a lane is created, and editing it keeps the fields that its mode and direction hide', async () => {
  const page = await signedIn(browser, server);
  await openAdministration(page);
  const form = page.locator('#barrierForm');

  await page.click('#addBarrierButton');
  await page.locator('#barrierDialogTitle', { hasText: 'Agregar barrera' }).waitFor();
  assert.ok(await form.locator('[name=endpoint]').isHidden(), 'controller fields only in http mode');
  await form.locator('[name=name]').fill('Carril Norte');
  await form.locator('[name=mode]').selectOption('http');
  await form.locator('[name=endpoint]').fill('http://127.0.0.1:9/abrir');
  await form.locator('[name=method]').selectOption('POST');
  await form.locator('[name=username]').fill('porton');
  await form.locator('[name=password]').fill('secreta-1');
  await form.locator('[name=request_body]').fill('<abrir/>');
  await form.locator('[name=camera_url]').fill('http://127.0.0.1:9/camara-norte');
  await form.locator('[name=printer_mode]').selectOption('network');
  await form.locator('[name=printer_addr]').fill('127.0.0.1:9100');
  await screenshot(page, 'lane-dialog');
  await form.locator('button[type=submit]').click();
  await waitForToast(page, 'Barrera agregada');
  await page.locator('#barrierDialog').waitFor({ state: 'hidden' });
  await laneRow(page, 'Carril Norte').waitFor();
  const created = await lane(page, 'Carril Norte');
  assert.match(created.id, /^barrier-[0-9a-f]{16}$/);
  assert.deepEqual(
    [created.direction, created.mode, created.method, created.printer_mode, created.printer_addr, created.password_set],
    ['entry', 'http', 'POST', 'network', '127.0.0.1:9100', true],
  );

  await laneRow(page, 'Carril Norte').locator('[data-action=edit-barrier]').click();
  await page.locator('#barrierDialogTitle', { hasText: 'Editar barrera' }).waitFor();
  assert.equal(await form.locator('[name=endpoint]').inputValue(), 'http://127.0.0.1:9/abrir');
  assert.equal(await form.locator('[name=password]').getAttribute('placeholder'), 'Dejar vacía para conservar');
  assert.equal(await form.locator('[name=camera_password]').getAttribute('placeholder'), 'Contraseña de la cámara');
  await form.locator('[name=mode]').selectOption('simulate');
  await form.locator('[name=direction]').selectOption('exit');
  assert.ok(await form.locator('[name=endpoint]').isHidden());
  assert.ok(await form.locator('[name=printer_mode]').isHidden());
  await form.locator('button[type=submit]').click();
  await waitForToast(page, 'Barrera actualizada');

  const edited = await lane(page, 'Carril Norte');
  assert.deepEqual(
    { ...edited, id: undefined },
    {
      ...created,
      id: undefined,
      direction: 'exit',
      mode: 'simulate',
      printer_mode: 'none',
      printer_addr: '',
    },
  );

  await page.fill('#barrierSearch', 'CAMARA-NORTE');
  await laneRow(page, 'Carril Norte').waitFor();
  assert.equal(await page.locator('#barrierList li').count(), 1);
  assert.equal(await page.textContent('#barrierCounts'), '1 entradas · 2 salidas');
  await finish(page);
});

test('a user is created; an operator sees no administration tab; the own row has no delete button', async () => {
  const page = await signedIn(browser, server);
  await openAdministration(page);
  await page.click('#addUserButton');
  const form = page.locator('#userForm');
  await form.locator('[name=display_name]').fill('Caja Uno');
  await form.locator('[name=username]').fill('caja1');
  await form.locator('[name=password]').fill('caja-clave-1');
  await form.locator('button[type=submit]').click();
  await waitForToast(page, 'Usuario creado');

  const row = page.locator('#userList li', { hasText: '@caja1' });
  await row.waitFor();
  assert.match(await row.textContent(), /Operador[\s\S]*Activo/);
  assert.equal(await row.locator('[data-action=delete-user]').count(), 1);
  const own = page.locator('#userList li', { hasText: '@admin' });
  assert.equal(await own.locator('[data-action=delete-user]').count(), 0);
  await finish(page);

  const operator = await openConsole(browser, server);
  await logIn(operator, 'caja1', 'caja-clave-1');
  await operator.locator('#userBadge', { hasText: 'Caja Uno · Operador' }).waitFor();
  assert.ok(await operator.locator('#tabAdmin').isHidden());
  await finish(operator);
});

test('markup in a lane name is shown as text and never run', async () => {
  const page = await signedIn(browser, server);
  const name = '<img src=x onerror="window.injected=1">Salida <b>9</b>';
  const created = await apiCall(page, 'POST', '/api/admin/barriers', {
    name, direction: 'exit', mode: 'simulate', enabled: true,
  });
  assert.equal(created.status, 201);

  await page.click('#refreshButton');
  await page.locator('#exitForm option', { hasText: 'Salida <b>9</b>' }).waitFor({ state: 'attached' });
  await page.locator('#activityList .event-message', { hasText: name }).waitFor();
  await openAdministration(page);
  assert.equal(await laneRow(page, 'Salida <b>9</b>').locator('strong').textContent(), name);
  assert.equal(await page.locator('img:not(#ticketQR), b').count(), 0);
  assert.equal(await page.evaluate(() => window.injected), undefined);
  await finish(page);
});
