/*
 * Registers a vehicle entry. It resolves the entry lane and normalises the plate. Under the
 * plate's lock, it refuses a second open stay and stores the new session. Outside the lock it logs
 * events, prints the ticket through the lane's printer, and opens the barrier. Printer and barrier
 * failures never undo or fail the entry: they become warning text and error events, and the stored
 * session is returned.
 */
#include <memory>

#include "parking/random.h"
#include "parking/service.h"

namespace parking {

Result<EntryResult> Service::RegisterEntry(const Context& ctx, const std::string& plate,
                                           const std::string& lane) {
  auto entryLane = resolveLane(ctx, lane, "entry");
  if (!entryLane) return Fail(entryLane.error());
  const std::string normalized = NormalizePlate(plate);
  // size counts UTF-8 bytes, so "AB" fails while two two-byte letters pass.
  if (normalized.size() < 3) return Fail(ErrInvalidPlate);

  // Only the check for an open stay and the insert run under the plate's lock;
  // a slow printer or barrier must not hold up the plate's other operations.
  auto stored = [&]() -> Result<parking::Session> {
    std::lock_guard hold(plateLock(normalized));
    // A found stay means a duplicate entry. Only a not-found result lets registration continue;
    // any other error is returned.
    auto open = store_.FindOpenByPlate(ctx, normalized);
    if (open) return Fail(ErrDuplicateEntry);
    if (!Is(open.error(), ErrNotFound)) return Fail(open.error());

    parking::Session stay;
    stay.EntryAt = nowUTC();
    auto id = randomHex(12);
    if (!id) return Fail(id.error());
    auto token = randomHex(20);
    if (!token) return Fail(token.error());
    stay.ID = *id;
    stay.QRToken = *token;
    // The ticket number embeds the entry moment and the first four characters of the new ID.
    stay.TicketNumber = ticketNumber(stay.EntryAt, stay.ID);
    stay.Plate = normalized;
    stay.Status = kStatusActive;
    stay.EntryLane = entryLane->ID;
    if (auto created = store_.CreateSession(ctx, stay, normalized); !created) {
      return Fail(created.error());
    }
    return stay;
  }();
  if (!stored) return Fail(stored.error());
  const parking::Session& stay = *stored;

  // Events left at kZeroTime are stamped by addEvent; the first event uses EntryAt so it matches
  // the stored entry moment.
  auto event = [&](const char* kind, std::string message, Time at = kZeroTime) {
    addEvent(ctx, Event{.SessionID = stay.ID,
                        .Kind = kind,
                        .Lane = stay.EntryLane,
                        .Plate = stay.Plate,
                        .Message = std::move(message),
                        .CreatedAt = at});
  };
  event("entry_detected", "Entrada registrada por lectura de placa", stay.EntryAt);

  Config printConfig = cfg_;
  // A copy of the config whose facility name follows the current settings.
  printConfig.FacilityName = currentSettings(ctx).FacilityName;
  std::unique_ptr<Printer> networkPrinter;
  Printer* ticketPrinter = nullptr;
  if (entryLane->PrinterMode == "network") {
    // A network printer is made for this one ticket and destroyed when the call returns.
    networkPrinter = networkPrinter_(entryLane->PrinterAddr);
    ticketPrinter = networkPrinter.get();
  } else if (entryLane->PrinterMode == "simulate") {
    ticketPrinter = &printer_;
  }

  std::string warning;
  // Printer mode "none", or any value other than "network" and "simulate", gives no printer and
  // only a warning.
  if (ticketPrinter == nullptr) {
    warning = "carril sin impresora de boletos";
  } else if (auto printed = ticketPrinter->Print(ctx, stay, printConfig); !printed) {
    warning = "no se pudo imprimir el boleto";
    event("printer_error", printed.error().message());
  } else if (entryLane->PrinterMode == "simulate") {
    event("ticket_simulated", "Boleto de prueba guardado con placa y codigo QR");
  } else {
    event("ticket_printed", "Boleto impreso con placa y codigo QR");
  }

  // The barrier opens even when printing failed. Both warnings are then joined, giving "no se pudo
  // imprimir el boleto; no se pudo abrir la barrera".
  if (auto opened = barrier_.Open(ctx, stay.EntryLane); !opened) {
    if (!warning.empty()) warning += "; ";
    warning += "no se pudo abrir la barrera";
    event("barrier_error", opened.error().message());
  } else {
    event("gate_opened", "Barrera de entrada abierta");
  }
  return EntryResult{.Session = stay, .Warning = warning};
}

}  // namespace parking
