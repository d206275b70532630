import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  apiCall, finish, launchBrowser, logIn, openConsole, screenshot, signedIn, startServer, waitForToast,
} from './support.js';

let server;
let browser;

before(async () => {
  // Without a free period every payment charges at least one hour, so the
  // payments reach the cash cut.
  [server, browser] = await Promise.all([startServer({ PARKING_FREE_MINUTES: '0' }), launchBrowser()]);
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

async function submitLaneForm(page, formId, value) {
  await page.fill(`#${formId} input`, value);
  await page.click(`#${formId} button[type=submit]`);
}

function sessionRow(page, plate) {
  return page.locator('#sessionsBody tr', { has: page.locator('.plate', { hasText: plate }) });
}

async function payFromRow(page, plate) {
  await sessionRow(page, plate).locator('[data-action=pay]').click();
  await page.locator('#paymentPlate', { hasText: plate }).waitFor();
}

test('log-in shows a refusal under its button and opens the console with the right password', async () => {
  const page = await openConsole(browser, server);
  assert.equal(await page.inputValue('#loginUsername'), 'admin');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'loginPassword');
  await screenshot(page, 'login');

  await page.fill('#loginPassword', 'no-es-la-clave');
  await page.click('#loginForm button[type=submit]');
  await page.locator('#loginError', { hasText: 'usuario o contrasena incorrectos' }).waitFor();
  assert.ok(await page.locator('#appView').isHidden());

  await logIn(page);
  assert.equal(await page.inputValue('#loginPassword'), '');
  await page.locator('#facilityName', { hasText: 'Estacionamiento Central' }).waitFor();
  assert.match(await page.textContent('#userBadge'), /Administrador · Administrador/);
  await finish(page);
});

test('a vehicle enters, is refused while unpaid, pays and leaves; another leaves by its ticket QR', async () => {
  const page = await signedIn(browser, server);

  await submitLaneForm(page, 'entryForm', 'abc-123');
  await waitForToast(page, 'Entrada registrada y barrera abierta');
  await page.locator('#ticketDialog').waitFor({ state: 'visible' });
  await page.locator('#ticketPlate', { hasText: 'ABC123' }).waitFor();
  await page.waitForFunction(() => {
    const image = document.getElementById('ticketQR');
    return image.complete && image.naturalWidth > 0;
  });
  await screenshot(page, 'ticket');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => document.activeElement?.closest('#entryForm') && document.activeElement.name === 'plate');

  await submitLaneForm(page, 'exitForm', 'ZZZ999');
  await waitForToast(page, 'No se encontro un boleto abierto', { error: true });
  await submitLaneForm(page, 'exitForm', 'abc123');
  await waitForToast(page, 'el boleto requiere pago', { error: true });
  assert.equal(await page.inputValue('#exitForm input'), 'abc123', 'a refused plate stays typed');

  await payFromRow(page, 'ABC123');
  await page.selectOption('#paymentForm select', 'card');
  await page.fill('#paymentForm [name=reference]', 'VOUCHER-7');
  await screenshot(page, 'payment');
  await page.click('#paymentForm button[type=submit]');
  await waitForToast(page, 'Pago registrado: $20.00');
  await sessionRow(page, 'ABC123').locator('.badge', { hasText: 'Pagado' }).waitFor();

  await page.click('#exitForm button[type=submit]');
  await waitForToast(page, 'Salida autorizada y barrera abierta');
  await sessionRow(page, 'ABC123').waitFor({ state: 'detached' });
  await page.locator('#activityList .event', { hasText: 'Salida autorizada · ABC123' }).locator('.dot.green').waitFor();

  await submitLaneForm(page, 'entryForm', 'QRS456');
  await page.locator('#ticketDialog').waitFor({ state: 'visible' });
  await page.keyboard.press('Escape');
  await payFromRow(page, 'QRS456');
  await page.click('#paymentForm button[type=submit]');
  await sessionRow(page, 'QRS456').locator('.badge', { hasText: 'Pagado' }).waitFor();
  await sessionRow(page, 'QRS456').locator('[data-action=qr]').click();
  await page.locator('#ticketDialog').waitFor({ state: 'visible' });
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => document.activeElement?.dataset.action === 'qr');

  const { data } = await apiCall(page, 'GET', '/api/dashboard');
  const token = data.sessions.find((session) => session.plate === 'QRS456').qr_token;
  await submitLaneForm(page, 'qrForm', `PARKING:${token}`);
  await waitForToast(page, 'Salida autorizada mediante QR');
  await sessionRow(page, 'QRS456').waitFor({ state: 'detached' });
  await finish(page);
});

test('the sessions table filters by state and searches plates and tickets without regard to case', async () => {
  const page = await signedIn(browser, server);
  for (const plate of ['SRC111', 'SRC222', 'OTR333']) {
    assert.equal((await apiCall(page, 'POST', '/api/simulate/entry', { plate, lane: 'entry' })).status, 201);
  }
  const { data } = await apiCall(page, 'GET', '/api/dashboard');
  const left = data.sessions.find((session) => session.plate === 'SRC222');
  await apiCall(page, 'POST', `/api/sessions/${left.id}/pay`, { method: 'cash', reference: '' });
  await apiCall(page, 'POST', '/api/simulate/exit', { plate: 'SRC222', lane: 'exit' });
  await page.click('#refreshButton');

  await page.fill('#sessionSearch', ' src ');
  await sessionRow(page, 'SRC111').waitFor();
  assert.equal(await page.locator('#sessionsBody tr').count(), 1, 'only the open SRC stay');
  await page.click('[data-filter=all]');
  await sessionRow(page, 'SRC222').locator('.badge', { hasText: 'Finalizado' }).waitFor();
  assert.equal(await page.locator('#sessionsBody tr').count(), 2);

  await page.fill('#sessionSearch', left.ticket_number.toLowerCase());
  await sessionRow(page, 'SRC222').waitFor();
  assert.equal(await page.locator('#sessionsBody tr').count(), 1, 'found by ticket number');

  await page.fill('#sessionSearch', 'nada<b>');
  await page.locator('#sessionsBody', { hasText: 'Sin movimientos' }).waitFor();
  assert.match(await page.textContent('#sessionsBody'), /No hay estancias para este filtro\./);
  await finish(page);
});

test('a cash cut is closed only after confirmation and then starts anew', async () => {
  const page = await signedIn(browser, server);
  await apiCall(page, 'POST', '/api/simulate/entry', { plate: 'CUT001', lane: 'entry' });
  const { data } = await apiCall(page, 'GET', '/api/dashboard');
  const stay = data.sessions.find((session) => session.plate === 'CUT001');
  await apiCall(page, 'POST', `/api/sessions/${stay.id}/pay`, { method: 'transfer', reference: 'SPEI <9>' });

  await page.click('#tabCuts');
  await page.locator('#cutReport h3', { hasText: 'Pendiente de cierre' }).waitFor();
  await page.locator('#cutReport td', { hasText: 'SPEI <9>' }).waitFor();
  assert.match(await page.textContent('#cutReport'), /Transferencia/);

  page.once('dialog', (dialog) => dialog.dismiss());
  await page.click('#cutCloseButton');
  assert.equal((await apiCall(page, 'GET', '/api/cuts')).data.length, 0, 'a dismissed confirmation closes nothing');

  page.once('dialog', (dialog) => {
    assert.match(dialog.message(), /¿Cerrar el corte actual\?/);
    dialog.accept();
  });
  await page.click('#cutCloseButton');
  await waitForToast(page, 'Corte #1 cerrado');
  await page.locator('#cutReport .caption', { hasText: 'CORTE CERRADO' }).waitFor();
  assert.match(await page.textContent('#cutReport h3'), /Corte #1/);
  assert.match(await page.textContent('#cutReport'), /Cerrado por Administrador/);
  assert.ok(await page.locator('#cutCloseButton').isDisabled());
  await page.locator('#cutHistory tr', { hasText: '#1' }).waitFor();
  await screenshot(page, 'cuts');

  await page.click('#cutCurrentButton');
  await page.locator('#cutReport h3', { hasText: 'Pendiente de cierre' }).waitFor();
  assert.match(await page.textContent('#cutReport'), /0 pagos/);
  assert.match(await page.textContent('#cutReport'), /No hay pagos en este corte\./);
  assert.ok(await page.locator('#cutCloseButton').isEnabled());
  await finish(page);
});

test('when the log-in ends, the next refresh brings back the log-in card without a toast', async () => {
  const page = await signedIn(browser, server);
  await screenshot(page, 'operation');
  await apiCall(page, 'POST', '/api/logout', {});
  await page.locator('#loginView').waitFor({ state: 'visible', timeout: 8000 });
  assert.ok(await page.locator('#appView').isHidden());
  assert.equal(await page.evaluate(() => document.getElementById('toast').matches(':popover-open')), false);
  await finish(page);
});

test('the narrow layout has no horizontal scrolling on any screen', async () => {
  const page = await signedIn(browser, server, { viewport: { width: 390, height: 844 } });
  assert.ok(await page.locator('#logoutButton').isHidden());
  assert.ok(await page.locator('#userBadge').isHidden());
  const screens = [['#tabOperation', '#sessionsBody'], ['#tabCuts', '#cutReport h3'], ['#tabAdmin', '#barrierList li']];
  for (const [tab, content] of screens) {
    await page.click(tab);
    await page.locator(content).first().waitFor();
    const [scrollWidth, clientWidth] = await page.evaluate(() => [document.documentElement.scrollWidth, document.documentElement.clientWidth]);
    assert.ok(scrollWidth <= clientWidth, `${tab}: ${scrollWidth} > ${clientWidth}`);
    await screenshot(page, `narrow-${tab.slice(4).toLowerCase()}`);
  }
  await finish(page);
});
