'use strict';

const state = {
  dashboard: null,
  administration: null,
  cut: null,
  filter: 'open',
  search: '',
  view: 'operation',
};

const REFRESH_MS = 5000;
const TOAST_MS = 3600;
const ACTIVITY_LIMIT = 20;

const $ = (id) => document.getElementById(id);

// ---------------------------------------------------------------------------
// Markup: every value interpolated into html`...` is escaped unless it is
// itself markup made by html`...`, so server text can never become markup.

class Markup {
  constructor(text) {
    this.text = text;
  }
}

const ENTITIES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', "'": '&#39;', '"': '&quot;' };

function escapeHTML(value) {
  return String(value).replace(/[&<>'"]/g, (c) => ENTITIES[c]);
}

function fragment(value) {
  if (value instanceof Markup) return value.text;
  if (Array.isArray(value)) return value.map(fragment).join('');
  if (value === null || value === undefined || value === false) return '';
  return escapeHTML(value);
}

function html(strings, ...values) {
  return new Markup(strings.reduce((out, piece, i) => out + fragment(values[i - 1]) + piece));
}

// Identifies an action button across redraws, so keyboard focus survives the
// periodic refresh that replaces the markup around it.
function focusKey(element) {
  return element?.dataset?.action ? `${element.dataset.action}:${element.dataset.id ?? ''}` : null;
}

function findByFocusKey(root, key) {
  const [action, ...rest] = key.split(':');
  const id = rest.join(':');
  return [...root.querySelectorAll(`[data-action="${CSS.escape(action)}"]`)].find((el) => (el.dataset.id ?? '') === id) ?? null;
}

function render(element, markup) {
  if (element.renderedMarkup === markup.text) return;
  const key = element.contains(document.activeElement) ? focusKey(document.activeElement) : null;
  element.innerHTML = markup.text;
  element.renderedMarkup = markup.text;
  if (key) findByFocusKey(element, key)?.focus();
}

// ---------------------------------------------------------------------------
// Formatting

const dateTimeFormat = new Intl.DateTimeFormat('es-MX', { dateStyle: 'short', timeStyle: 'short' });
const clockFormat = new Intl.DateTimeFormat('es-MX', { hour: '2-digit', minute: '2-digit', second: '2-digit' });
const moneyFormats = new Map();

function moneyFormat(currency) {
  if (!moneyFormats.has(currency)) {
    let format;
    try {
      format = new Intl.NumberFormat('es-MX', { style: 'currency', currency });
    } catch {
      // A stored code the browser does not accept must not break the screens.
      const plain = new Intl.NumberFormat('es-MX', { minimumFractionDigits: 2, maximumFractionDigits: 2 });
      format = { format: (amount) => `${plain.format(amount)} ${currency}` };
    }
    moneyFormats.set(currency, format);
  }
  return moneyFormats.get(currency);
}

function money(cents) {
  return moneyFormat(state.dashboard?.currency || 'MXN').format((Number(cents) || 0) / 100);
}

function dateTime(text) {
  const moment = text ? new Date(text) : null;
  return moment && !Number.isNaN(moment.getTime()) ? dateTimeFormat.format(moment) : '';
}

function duration(session) {
  const start = Date.parse(session.entry_at);
  const end = session.exit_at ? Date.parse(session.exit_at) : Date.now();
  const minutes = Math.max(0, Math.floor((end - start) / 60000)) || 0;
  return minutes >= 60 ? `${Math.floor(minutes / 60)} h ${minutes % 60} min` : `${minutes} min`;
}

const STATUS = {
  active: { label: 'Pendiente', tone: 'pending' },
  paid: { label: 'Pagado', tone: 'paid' },
  exited: { label: 'Finalizado', tone: 'done' },
};

function statusLabel(status) {
  return STATUS[status]?.label ?? status;
}

const METHOD_LABELS = { cash: 'Efectivo', card: 'Tarjeta', transfer: 'Transferencia' };
const DIRECTION_LABELS = { entry: 'Entrada', exit: 'Salida' };
const MODE_LABELS = { simulate: 'Simulación', http: 'HTTP / ISAPI' };

function methodLabel(method) {
  return METHOD_LABELS[method] ?? method;
}

function roleLabel(role) {
  return role === 'admin' ? 'Administrador' : 'Operador';
}

const EVENT_TITLES = {
  entry_detected: 'Entrada detectada',
  ticket_printed: 'Boleto impreso',
  payment: 'Pago recibido',
  cash_cut: 'Corte de caja',
  exit_denied: 'Salida rechazada',
  exit_authorized: 'Salida autorizada',
  gate_opened: 'Barrera abierta',
  manual_gate_open: 'Apertura manual',
  printer_error: 'Error de impresión',
  barrier_error: 'Error de barrera',
  settings_updated: 'Configuración actualizada',
  user_created: 'Usuario creado',
  user_updated: 'Usuario actualizado',
  user_deleted: 'Usuario eliminado',
  password_changed: 'Contraseña actualizada',
  barrier_created: 'Barrera creada',
  barrier_updated: 'Barrera actualizada',
  barrier_deleted: 'Barrera eliminada',
};

function eventTone(kind) {
  if (kind.includes('denied') || kind.includes('error')) return 'red';
  if (kind === 'payment') return 'amber';
  if (kind.includes('open') || kind.includes('authorized')) return 'green';
  return 'grey';
}

function eventTitle(event) {
  const title = Object.hasOwn(EVENT_TITLES, event.kind) ? EVENT_TITLES[event.kind] : 'Evento';
  return event.plate ? `${title} · ${event.plate}` : title;
}

// ---------------------------------------------------------------------------
// Requests

// Bumped whenever the session ends, so that answers to requests sent before
// that moment cannot reopen the application.
let sessionEpoch = 0;

async function api(path, options = {}) {
  let response;
  try {
    response = await fetch(path, {
      ...options,
      headers: { 'Content-Type': 'application/json', ...options.headers },
    });
  } catch {
    throw new Error('No se pudo conectar con el servidor');
  }
  const type = response.headers.get('Content-Type') ?? '';
  const data = type.includes('json') ? await response.json().catch(() => null) : null;
  if (response.status === 401 && path !== '/api/login') {
    showLogin();
    throw new Error('La sesión terminó');
  }
  if (!response.ok) throw new Error(data?.error || `Error ${response.status}`);
  return data;
}

function send(method, path, body) {
  return api(path, { method, body: body === undefined ? undefined : JSON.stringify(body) });
}

// ---------------------------------------------------------------------------
// Toasts and dialogs

let toastTimer = 0;

function toast(message, isError = false) {
  const box = $('toast');
  // Re-entering the top layer keeps the toast above any open dialog.
  if (box.matches(':popover-open')) box.hidePopover();
  box.classList.toggle('error', isError);
  box.showPopover();
  box.textContent = message;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => box.hidePopover(), TOAST_MS);
}

function openDialog(dialog) {
  if (dialog.open) return;
  dialog.returnFocus = document.activeElement;
  dialog.returnKey = focusKey(document.activeElement);
  dialog.showModal();
}

function restoreFocus(dialog) {
  const opener = dialog.returnFocus?.isConnected ? dialog.returnFocus : dialog.returnKey && findByFocusKey(document, dialog.returnKey);
  dialog.returnFocus = null;
  dialog.returnKey = null;
  if (opener && !$('appView').hidden) opener.focus();
}

function closeDialogs() {
  for (const dialog of document.querySelectorAll('dialog[open]')) dialog.close();
}

// Disables a button for the length of a request; busy buttons stay disabled
// across the redraws of the periodic refresh.
async function whileBusy(button, work) {
  button.dataset.busy = 'true';
  button.disabled = true;
  try {
    return await work();
  } finally {
    delete button.dataset.busy;
    button.disabled = false;
    updateLaneControls();
  }
}

function field(form, name) {
  return form.elements.namedItem(name);
}

// ---------------------------------------------------------------------------
// Session

function showLogin() {
  sessionEpoch += 1;
  state.dashboard = null;
  state.administration = null;
  $('appView').hidden = true;
  $('loginView').hidden = false;
  closeDialogs();
  $('loginPassword').focus();
}

function showApp() {
  if (!$('appView').hidden) return;
  $('loginView').hidden = true;
  $('appView').hidden = false;
  showView(state.view);
}

async function loadDashboard({ quiet = false } = {}) {
  const epoch = sessionEpoch;
  try {
    const dashboard = await api('/api/dashboard');
    if (epoch !== sessionEpoch) return;
    state.dashboard = dashboard;
    drawDashboard();
    showApp();
  } catch (error) {
    if (!quiet) toast(error.message, true);
  }
}

async function logIn(event) {
  event.preventDefault();
  const form = event.currentTarget;
  $('loginError').textContent = '';
  try {
    await whileBusy(form.querySelector('button'), () =>
      send('POST', '/api/login', { username: field(form, 'username').value, password: field(form, 'password').value }));
  } catch (error) {
    $('loginError').textContent = error.message;
    return;
  }
  field(form, 'password').value = '';
  await loadDashboard();
}

async function logOut() {
  try {
    await send('POST', '/api/logout', {});
  } catch (error) {
    if ($('appView').hidden) return;
    toast(error.message, true);
    return;
  }
  showLogin();
}

// ---------------------------------------------------------------------------
// Screens

function showView(view) {
  state.view = view;
  document.body.dataset.view = view;
  for (const tab of document.querySelectorAll('[role=tab]')) {
    const selected = tab.dataset.view === view;
    tab.setAttribute('aria-selected', String(selected));
    tab.tabIndex = selected ? 0 : -1;
    $(tab.getAttribute('aria-controls')).hidden = !selected;
  }
  if (view === 'cuts') loadCuts();
  if (view === 'admin') loadAdministration();
}

function moveTabFocus(event) {
  const tabs = [...document.querySelectorAll('[role=tab]:not([hidden])')];
  const index = tabs.indexOf(event.target);
  const next = { ArrowRight: index + 1, ArrowLeft: index - 1, Home: 0, End: tabs.length - 1 }[event.key];
  if (index < 0 || next === undefined) return;
  event.preventDefault();
  const tab = tabs[(next + tabs.length) % tabs.length];
  tab.focus();
  showView(tab.dataset.view);
}

function refreshCurrent() {
  if (state.view === 'admin') loadAdministration();
  else if (state.view === 'cuts') loadCuts();
  else loadDashboard();
}

// ---------------------------------------------------------------------------
// Dashboard

function drawDashboard() {
  const dashboard = state.dashboard;
  const stats = dashboard.stats ?? {};
  $('facilityName').textContent = dashboard.facility_name ?? '';
  $('ticketFacility').textContent = dashboard.facility_name ?? '';
  $('statOccupied').textContent = stats.occupied ?? 0;
  $('statEntries').textContent = stats.entries_today ?? 0;
  $('statExits').textContent = stats.exits_today ?? 0;
  $('statRevenue').textContent = money(stats.revenue_today_cents);
  $('statDenied').textContent = stats.denied_today ?? 0;
  $('statRate').textContent = `${money(dashboard.rate_cents)} por hora · ${dashboard.free_minutes ?? 0} min libres`;
  $('lastUpdate').textContent = `Actualizado ${clockFormat.format(new Date())}`;

  const user = dashboard.current_user ?? {};
  $('userBadge').textContent = `${user.display_name ?? ''} · ${roleLabel(user.role)}`;
  const isAdmin = user.role === 'admin';
  $('tabAdmin').hidden = !isAdmin;
  if (!isAdmin && state.view === 'admin') showView('operation');

  for (const select of document.querySelectorAll('select[data-direction]')) fillLaneList(select, dashboard.lanes ?? []);
  updateLaneControls();
  drawSessions();
  drawActivity();
}

function fillLaneList(select, lanes) {
  const offered = lanes.filter((lane) => lane.direction === select.dataset.direction);
  const chosen = select.value;
  render(select, offered.length
    ? html`${offered.map((lane) => html`<option value="${lane.id}">${lane.name}</option>`)}`
    : html`<option value="">Sin barreras activas</option>`);
  if (offered.some((lane) => lane.id === chosen)) select.value = chosen;
}

function hasLane(form) {
  return field(form, 'lane').value !== '';
}

function updateLaneControls() {
  for (const button of document.querySelectorAll('.lane-form button[type=submit], .gate-buttons button')) {
    const form = button.form ?? $(button.dataset.form);
    button.disabled = button.dataset.busy === 'true' || !hasLane(form);
  }
}

function visibleSessions() {
  const search = state.search.toUpperCase();
  return (state.dashboard?.sessions ?? []).filter((session) =>
    (state.filter === 'all' || session.status !== 'exited') &&
    (!search || (session.plate ?? '').includes(search) || (session.ticket_number ?? '').includes(search)));
}

function sessionActions(session) {
  const plate = session.plate;
  const main = {
    active: html`<button type="button" class="button small charge" data-action="pay" data-id="${session.id}" aria-label="Cobrar ${plate}">Cobrar</button>`,
    paid: html`<button type="button" class="button small outline" data-action="ticket" data-id="${session.id}" aria-label="Boleto ${plate}">Boleto</button>`,
    exited: html`<button type="button" class="button small outline" data-action="ticket" data-id="${session.id}" aria-label="Ver ${plate}">Ver</button>`,
  }[session.status];
  return html`${main}<button type="button" class="button small outline" data-action="qr" data-id="${session.id}" aria-label="QR ${plate}">QR</button>`;
}

function drawSessions() {
  if (!state.dashboard) return;
  const sessions = visibleSessions();
  render($('sessionsBody'), sessions.length
    ? html`${sessions.map((session) => html`<tr>
        <td data-label="Placa"><strong class="plate">${session.plate}</strong><small class="ticket-number">${session.ticket_number}</small></td>
        <td data-label="Entrada">${dateTime(session.entry_at)}</td>
        <td data-label="Tiempo">${duration(session)}</td>
        <td data-label="Estado"><span class="badge ${STATUS[session.status]?.tone ?? 'done'}">${statusLabel(session.status)}</span></td>
        <td data-label="Importe" class="num">${money(session.status === 'exited' ? session.amount_paid_cents : session.current_due_cents)}</td>
        <td class="row-actions">${sessionActions(session)}</td>
      </tr>`)}`
    : html`<tr class="empty-row"><td colspan="6"><div class="empty"><strong>Sin movimientos</strong><span>No hay estancias para este filtro.</span></div></td></tr>`);
}

function drawActivity() {
  const events = (state.dashboard.events ?? []).slice(0, ACTIVITY_LIMIT);
  render($('activityList'), html`${events.map((event) => html`<li class="event">
      <span class="dot ${eventTone(event.kind ?? '')}" aria-hidden="true"></span>
      <div>
        <p class="event-title">${eventTitle(event)}</p>
        <p class="event-message">${event.message}</p>
        <time datetime="${event.created_at}">${dateTime(event.created_at)}</time>
      </div>
    </li>`)}`);
}

function findSession(id) {
  return state.dashboard?.sessions?.find((session) => session.id === id);
}

function setFilter(filter) {
  state.filter = filter;
  for (const button of document.querySelectorAll('[data-filter]')) button.setAttribute('aria-pressed', String(button.dataset.filter === filter));
  drawSessions();
}

// ---------------------------------------------------------------------------
// Manual control

const LANE_FORM_PATHS = {
  entryForm: '/api/simulate/entry',
  exitForm: '/api/simulate/exit',
  qrForm: '/api/simulate/qr-exit',
};

async function sendLaneForm(event) {
  event.preventDefault();
  const form = event.currentTarget;
  const body = Object.fromEntries(new FormData(form));
  let result;
  await whileBusy(form.querySelector('button[type=submit]'), async () => {
    try {
      result = await send('POST', LANE_FORM_PATHS[form.id], body);
      if (result?.authorized === false) throw new Error(result.reason);
    } catch (error) {
      toast(error.message, true);
      await loadDashboard({ quiet: true });
      result = null;
      return;
    }
    const lane = field(form, 'lane').value;
    form.reset();
    field(form, 'lane').value = lane;
    if (result?.warning) toast(result.warning, true);
    else toast(form.dataset.success);
    await loadDashboard({ quiet: true });
  });
  // Ready for the next vehicle; the ticket dialog returns focus here too.
  if (!$('appView').hidden) form.elements[0].focus();
  if (form.id === 'entryForm' && result?.session) openTicket(result.session);
}

async function openGate(button) {
  const lane = field($(button.dataset.form), 'lane').value;
  await whileBusy(button, async () => {
    try {
      await send('POST', `/api/barriers/${encodeURIComponent(lane)}/open`, {});
    } catch (error) {
      toast(error.message, true);
      return;
    }
    toast(button.dataset.success);
    await loadDashboard({ quiet: true });
  });
}

// ---------------------------------------------------------------------------
// Payment and ticket dialogs

function openPayment(id) {
  const session = findSession(id);
  if (!session) return;
  const form = $('paymentForm');
  form.reset();
  form.dataset.id = session.id;
  $('paymentPlate').textContent = session.plate;
  $('paymentDue').textContent = money(session.current_due_cents);
  openDialog($('paymentDialog'));
}

async function pay(event) {
  event.preventDefault();
  const form = event.currentTarget;
  const body = { method: field(form, 'method').value, reference: field(form, 'reference').value };
  await whileBusy(form.querySelector('button[type=submit]'), async () => {
    let result;
    try {
      result = await send('POST', `/api/sessions/${encodeURIComponent(form.dataset.id)}/pay`, body);
    } catch (error) {
      toast(error.message, true);
      return;
    }
    $('paymentDialog').close();
    form.reset();
    toast(`Pago registrado: ${money(result?.charged_cents)}`);
    await loadDashboard({ quiet: true });
  });
}

function openTicket(session) {
  const image = $('ticketQR');
  image.removeAttribute('src');
  image.src = `/api/sessions/${encodeURIComponent(session.id)}/qr.png`;
  $('ticketPlate').textContent = session.plate;
  $('ticketNumber').textContent = session.ticket_number;
  $('ticketEntry').textContent = dateTime(session.entry_at);
  openDialog($('ticketDialog'));
}

function onSessionAction(event) {
  const button = event.target.closest('button[data-action]');
  if (!button) return;
  if (button.dataset.action === 'pay') {
    openPayment(button.dataset.id);
  } else {
    const session = findSession(button.dataset.id);
    if (session) openTicket(session);
  }
}

// ---------------------------------------------------------------------------
// Cash cuts

async function loadCuts() {
  try {
    const [preview, history] = await Promise.all([api('/api/cuts/preview'), api('/api/cuts')]);
    state.cut = preview;
    drawCut();
    drawCutHistory(history ?? []);
  } catch (error) {
    toast(error.message, true);
  }
}

function drawCut() {
  const cut = state.cut;
  const closed = Boolean(cut.closed_at);
  const methods = cut.methods ?? [];
  const payments = cut.payments ?? [];
  const count = cut.payment_count ?? 0;
  render($('cutReport'), html`
    <p class="caption">${closed ? 'CORTE CERRADO' : 'CORTE ACTUAL'}</p>
    <h3 class="cut-title">${closed ? `Corte #${cut.id}` : 'Pendiente de cierre'}</h3>
    <p class="muted">${dateTime(cut.opened_at)} a ${closed ? dateTime(cut.closed_at) : 'ahora'}</p>
    <div class="cut-summary">
      <p class="cut-total">${money(cut.total_cents)}</p>
      <p class="cut-count">${count} ${count === 1 ? 'pago' : 'pagos'}</p>
      ${closed ? html`<p class="muted">Cerrado por ${cut.closed_by}</p>` : ''}
    </div>
    <ul class="cut-methods">${methods.map((line) => html`<li><strong>${methodLabel(line.method)}</strong> ${line.count} · ${money(line.total_cents)}</li>`)}</ul>
    ${payments.length
      ? html`<div class="table-wrap"><table class="data-table cut-table">
          <thead><tr><th scope="col">Fecha y hora</th><th scope="col">Boleto</th><th scope="col">Placa</th><th scope="col">Cajero</th><th scope="col">Método</th><th scope="col">Referencia</th><th scope="col" class="num">Importe</th></tr></thead>
          <tbody>${payments.map((payment) => html`<tr>
            <td data-label="Fecha y hora">${dateTime(payment.paid_at)}</td>
            <td data-label="Boleto" class="nowrap">${payment.ticket_number}</td>
            <td data-label="Placa">${payment.plate}</td>
            <td data-label="Cajero">${payment.cashier || 'No registrado'}</td>
            <td data-label="Método">${methodLabel(payment.method)}</td>
            <td data-label="Referencia">${payment.reference}</td>
            <td data-label="Importe" class="num"><strong>${money(payment.amount_cents)}</strong></td>
          </tr>`)}</tbody></table></div>`
      : html`<p class="empty-note">No hay pagos en este corte.</p>`}`);
  const closeButton = $('cutCloseButton');
  if (closeButton.dataset.busy !== 'true') closeButton.disabled = closed;
}

function drawCutHistory(cuts) {
  render($('cutHistory'), cuts.length
    ? html`<div class="table-wrap"><table class="data-table history-table">
        <thead><tr><th scope="col">Corte</th><th scope="col">Cierre</th><th scope="col">Cerrado por</th><th scope="col" class="num">Pagos</th><th scope="col" class="num">Total</th><th scope="col"><span class="sr-only">Acciones</span></th></tr></thead>
        <tbody>${cuts.map((cut) => html`<tr>
          <td data-label="Corte"><strong>#${cut.id}</strong></td>
          <td data-label="Cierre">${dateTime(cut.closed_at)}</td>
          <td data-label="Cerrado por">${cut.closed_by}</td>
          <td data-label="Pagos" class="num">${cut.payment_count}</td>
          <td data-label="Total" class="num">${money(cut.total_cents)}</td>
          <td class="row-actions"><button type="button" class="button small outline" data-action="cut" data-id="${cut.id}" aria-label="Ver corte ${cut.id}">Ver</button></td>
        </tr>`)}</tbody></table></div>`
    : html`<p class="empty-note">Aún no hay cortes cerrados.</p>`);
}

async function showCut(id) {
  try {
    state.cut = await api(`/api/cuts/${encodeURIComponent(id)}`);
    drawCut();
  } catch (error) {
    toast(error.message, true);
  }
}

async function closeCut() {
  if (!window.confirm('¿Cerrar el corte actual? Los pagos posteriores quedarán en el siguiente corte.')) return;
  const button = $('cutCloseButton');
  button.dataset.busy = 'true';
  button.disabled = true;
  let cut;
  try {
    cut = await send('POST', '/api/cuts', {});
  } catch (error) {
    toast(error.message, true);
    button.disabled = false;
    return;
  } finally {
    delete button.dataset.busy;
  }
  await loadCuts();
  state.cut = cut;
  drawCut();
  toast(`Corte #${cut.id} cerrado`);
}

// ---------------------------------------------------------------------------
// Administration

async function loadAdministration() {
  try {
    state.administration = await api('/api/admin');
    drawAdministration();
  } catch (error) {
    toast(error.message, true);
    if (!$('appView').hidden) showView('operation');
  }
}

function drawAdministration() {
  const settings = state.administration.settings ?? {};
  const form = $('settingsForm');
  field(form, 'facility_name').value = settings.facility_name ?? '';
  field(form, 'rate').value = ((Number(settings.rate_cents) || 0) / 100).toFixed(2);
  field(form, 'currency').value = settings.currency ?? '';
  field(form, 'free_minutes').value = settings.free_minutes ?? 0;
  field(form, 'exit_grace_minutes').value = settings.exit_grace_minutes ?? 0;
  drawBarriers();
  drawUsers();
}

async function saveSettings(event) {
  event.preventDefault();
  const form = event.currentTarget;
  const value = (name) => field(form, name).value;
  const body = {
    facility_name: value('facility_name').trim(),
    rate_cents: Math.round(Number(value('rate')) * 100),
    currency: value('currency').trim().toUpperCase(),
    free_minutes: Number(value('free_minutes')),
    exit_grace_minutes: Number(value('exit_grace_minutes')),
  };
  await whileBusy(form.querySelector('button[type=submit]'), async () => {
    try {
      await send('PUT', '/api/admin/settings', body);
    } catch (error) {
      toast(error.message, true);
      return;
    }
    toast('Configuración guardada');
    await Promise.all([loadDashboard({ quiet: true }), loadAdministration()]);
  });
}

function laneMatches(lane, search) {
  return [lane.name, lane.id, lane.camera_url, lane.printer_addr].some((text) => (text ?? '').toLowerCase().includes(search));
}

function printerText(lane) {
  if (lane.printer_mode === 'network') return lane.printer_addr;
  if (lane.printer_mode === 'simulate') return 'simulación';
  return 'sin impresora';
}

function drawBarriers() {
  const lanes = state.administration?.barriers ?? [];
  const entries = lanes.filter((lane) => lane.direction === 'entry').length;
  const exits = lanes.filter((lane) => lane.direction === 'exit').length;
  $('barrierCounts').textContent = `${entries} entradas · ${exits} salidas`;
  const search = $('barrierSearch').value.trim().toLowerCase();
  const shown = lanes.filter((lane) => laneMatches(lane, search));
  render($('barrierList'), shown.length
    ? html`${shown.map((lane) => html`<li class="item-row">
        <div class="item-main">
          <strong>${lane.name}</strong>
          <small>${lane.id} · LPR: ${lane.camera_url || 'sin cámara'}${lane.direction === 'entry' ? ` · Impresora: ${printerText(lane)}` : ''}</small>
        </div>
        <span class="item-meta">${DIRECTION_LABELS[lane.direction] ?? lane.direction} · ${MODE_LABELS[lane.mode] ?? lane.mode}</span>
        <span class="state-label ${lane.enabled ? 'on' : 'off'}">${lane.enabled ? 'Activa' : 'Inactiva'}</span>
        <div class="item-actions">
          <button type="button" class="button small outline" data-action="open-barrier" data-id="${lane.id}" aria-label="Abrir ${lane.name}"${lane.enabled ? '' : html` disabled`}>Abrir</button>
          <button type="button" class="button small outline" data-action="edit-barrier" data-id="${lane.id}" aria-label="Editar ${lane.name}">Editar</button>
          <button type="button" class="button small danger-outline" data-action="delete-barrier" data-id="${lane.id}" aria-label="Eliminar ${lane.name}">Eliminar</button>
        </div>
      </li>`)}`
    : html`<li class="empty"><strong>Sin barreras</strong><span>Agregue una barrera para controlar un acceso.</span></li>`);
}

function findLane(id) {
  return state.administration?.barriers?.find((lane) => lane.id === id);
}

async function onBarrierAction(event) {
  const button = event.target.closest('button[data-action]');
  const lane = button && findLane(button.dataset.id);
  if (!lane) return;
  if (button.dataset.action === 'edit-barrier') {
    openBarrierDialog(lane);
  } else if (button.dataset.action === 'open-barrier') {
    await whileBusy(button, async () => {
      try {
        await send('POST', `/api/barriers/${encodeURIComponent(lane.id)}/open`, {});
        toast('Barrera abierta');
      } catch (error) {
        toast(error.message, true);
      }
    });
  } else if (window.confirm(`¿Eliminar la barrera ${lane.name}?`)) {
    try {
      await send('DELETE', `/api/admin/barriers/${encodeURIComponent(lane.id)}`);
    } catch (error) {
      toast(error.message, true);
      return;
    }
    toast('Barrera eliminada');
    await loadAdministration();
  }
}

function chooseOption(select, value) {
  if (value && ![...select.options].some((option) => option.value === value)) select.add(new Option(value, value));
  select.value = value;
}

function openBarrierDialog(lane) {
  const form = $('barrierForm');
  form.reset();
  const set = (name, value) => chooseOption(field(form, name), value ?? '');
  $('barrierDialogTitle').textContent = lane ? 'Editar barrera' : 'Agregar barrera';
  field(form, 'id').value = lane?.id ?? '';
  set('method', 'PUT');
  set('enabled', 'true');
  set('printer_mode', 'simulate');
  if (lane) {
    for (const name of ['name', 'endpoint', 'username', 'request_body', 'camera_url', 'camera_username', 'printer_addr']) {
      field(form, name).value = lane[name] ?? '';
    }
    for (const name of ['direction', 'mode', 'method', 'printer_mode']) set(name, lane[name]);
    set('enabled', String(Boolean(lane.enabled)));
  }
  field(form, 'password').placeholder = lane?.password_set ? 'Dejar vacía para conservar' : 'Contraseña del dispositivo';
  field(form, 'camera_password').placeholder = lane?.camera_password_set ? 'Dejar vacía para conservar' : 'Contraseña de la cámara';
  updateBarrierFields();
  openDialog($('barrierDialog'));
}

function updateBarrierFields() {
  const form = $('barrierForm');
  const entry = field(form, 'direction').value === 'entry';
  const network = entry && field(form, 'printer_mode').value === 'network';
  const shown = { http: field(form, 'mode').value === 'http', printer: entry, 'printer-address': network };
  for (const element of form.querySelectorAll('[data-show]')) element.hidden = !shown[element.dataset.show];
  field(form, 'printer_addr').required = network;
}

async function saveBarrier(event) {
  event.preventDefault();
  const form = event.currentTarget;
  const value = (name) => field(form, name).value;
  const entry = value('direction') === 'entry';
  const id = value('id');
  const body = {
    name: value('name').trim(),
    direction: value('direction'),
    mode: value('mode'),
    endpoint: value('endpoint').trim(),
    method: value('method'),
    request_body: value('request_body'),
    username: value('username').trim(),
    password: value('password'),
    camera_url: value('camera_url').trim(),
    camera_username: value('camera_username').trim(),
    camera_password: value('camera_password'),
    printer_mode: entry ? value('printer_mode') : 'none',
    printer_addr: entry && value('printer_mode') === 'network' ? value('printer_addr').trim() : '',
    enabled: value('enabled') === 'true',
  };
  await whileBusy(form.querySelector('button[type=submit]'), async () => {
    try {
      if (id) await send('PUT', `/api/admin/barriers/${encodeURIComponent(id)}`, body);
      else await send('POST', '/api/admin/barriers', body);
    } catch (error) {
      toast(error.message, true);
      return;
    }
    $('barrierDialog').close();
    toast(id ? 'Barrera actualizada' : 'Barrera agregada');
    await Promise.all([loadAdministration(), loadDashboard({ quiet: true })]);
  });
}

function drawUsers() {
  const users = state.administration?.users ?? [];
  const ownId = state.dashboard?.current_user?.id;
  render($('userList'), html`${users.map((user) => html`<li class="item-row">
      <div class="item-main">
        <strong>${user.display_name}</strong>
        <small>@${user.username}</small>
      </div>
      <span class="item-meta">${roleLabel(user.role)}</span>
      <span class="state-label ${user.active ? 'on' : 'off'}">${user.active ? 'Activo' : 'Inactivo'}</span>
      <div class="item-actions">
        <button type="button" class="button small outline" data-action="edit-user" data-id="${user.id}" aria-label="Editar ${user.username}">Editar</button>
        ${user.id === ownId ? '' : html`<button type="button" class="button small danger-outline" data-action="delete-user" data-id="${user.id}" aria-label="Eliminar ${user.username}">Eliminar</button>`}
      </div>
    </li>`)}`);
}

async function onUserAction(event) {
  const button = event.target.closest('button[data-action]');
  const user = button && state.administration?.users?.find((item) => item.id === button.dataset.id);
  if (!user) return;
  if (button.dataset.action === 'edit-user') {
    openUserDialog(user);
  } else if (window.confirm(`¿Eliminar el usuario ${user.username}?`)) {
    try {
      await send('DELETE', `/api/admin/users/${encodeURIComponent(user.id)}`);
    } catch (error) {
      toast(error.message, true);
      return;
    }
    toast('Usuario eliminado');
    await loadAdministration();
  }
}

function openUserDialog(user) {
  const form = $('userForm');
  form.reset();
  $('userDialogTitle').textContent = user ? 'Editar usuario' : 'Crear usuario';
  field(form, 'id').value = user?.id ?? '';
  field(form, 'active').value = 'true';
  field(form, 'password').required = !user;
  $('userPasswordHint').textContent = user ? 'Déjela vacía para conservar la contraseña actual' : 'Mínimo 8 caracteres';
  if (user) {
    field(form, 'display_name').value = user.display_name ?? '';
    field(form, 'username').value = user.username ?? '';
    field(form, 'role').value = user.role === 'admin' ? 'admin' : 'operator';
    field(form, 'active').value = String(Boolean(user.active));
  }
  openDialog($('userDialog'));
}

async function saveUser(event) {
  event.preventDefault();
  const form = event.currentTarget;
  const value = (name) => field(form, name).value;
  const id = value('id');
  const body = {
    display_name: value('display_name').trim(),
    username: value('username').trim(),
    role: value('role'),
    active: value('active') === 'true',
    password: value('password'),
  };
  await whileBusy(form.querySelector('button[type=submit]'), async () => {
    try {
      if (id) await send('PUT', `/api/admin/users/${encodeURIComponent(id)}`, body);
      else await send('POST', '/api/admin/users', body);
    } catch (error) {
      toast(error.message, true);
      return;
    }
    $('userDialog').close();
    toast(id ? 'Usuario actualizado' : 'Usuario creado');
    await loadAdministration();
  });
}

async function changePassword(event) {
  event.preventDefault();
  const form = event.currentTarget;
  const value = (name) => field(form, name).value;
  if (value('new_password') !== value('confirm_password')) {
    toast('Las contraseñas nuevas no coinciden', true);
    return;
  }
  const body = { current_password: value('current_password'), new_password: value('new_password') };
  await whileBusy(form.querySelector('button[type=submit]'), async () => {
    try {
      await send('POST', '/api/account/password', body);
    } catch (error) {
      toast(error.message, true);
      return;
    }
    form.reset();
    toast('Contraseña actualizada');
  });
}

// ---------------------------------------------------------------------------
// Wiring

function bindEvents() {
  $('loginForm').addEventListener('submit', logIn);
  $('logoutButton').addEventListener('click', logOut);
  $('refreshButton').addEventListener('click', refreshCurrent);

  for (const tab of document.querySelectorAll('[role=tab]')) tab.addEventListener('click', () => showView(tab.dataset.view));
  document.querySelector('[role=tablist]').addEventListener('keydown', moveTabFocus);

  for (const button of document.querySelectorAll('[data-filter]')) button.addEventListener('click', () => setFilter(button.dataset.filter));
  $('sessionSearch').addEventListener('input', (event) => {
    state.search = event.target.value.trim();
    drawSessions();
  });
  $('sessionsBody').addEventListener('click', onSessionAction);

  for (const id of Object.keys(LANE_FORM_PATHS)) $(id).addEventListener('submit', sendLaneForm);
  for (const select of document.querySelectorAll('select[data-direction]')) select.addEventListener('change', updateLaneControls);
  for (const button of document.querySelectorAll('.gate-buttons button')) button.addEventListener('click', () => openGate(button));

  $('paymentForm').addEventListener('submit', pay);
  $('ticketPrintButton').addEventListener('click', () => window.print());

  $('cutCurrentButton').addEventListener('click', loadCuts);
  $('cutPrintButton').addEventListener('click', () => window.print());
  $('cutCloseButton').addEventListener('click', closeCut);
  $('cutHistory').addEventListener('click', (event) => {
    const button = event.target.closest('button[data-action=cut]');
    if (button) showCut(button.dataset.id);
  });

  $('settingsForm').addEventListener('submit', saveSettings);
  $('addBarrierButton').addEventListener('click', () => openBarrierDialog(null));
  $('barrierSearch').addEventListener('input', drawBarriers);
  $('barrierList').addEventListener('click', onBarrierAction);
  $('barrierForm').addEventListener('submit', saveBarrier);
  for (const name of ['direction', 'mode', 'printer_mode']) field($('barrierForm'), name).addEventListener('change', updateBarrierFields);
  $('addUserButton').addEventListener('click', () => openUserDialog(null));
  $('userList').addEventListener('click', onUserAction);
  $('userForm').addEventListener('submit', saveUser);
  $('passwordForm').addEventListener('submit', changePassword);

  for (const dialog of document.querySelectorAll('dialog')) {
    dialog.addEventListener('close', () => restoreFocus(dialog));
    dialog.querySelector('[data-close]').addEventListener('click', () => dialog.close());
  }
}

function start() {
  bindEvents();
  let refreshing = false;
  setInterval(async () => {
    if (refreshing || $('appView').hidden) return;
    refreshing = true;
    await loadDashboard({ quiet: true });
    refreshing = false;
  }, REFRESH_MS);
  loadDashboard({ quiet: true });
}

start();
