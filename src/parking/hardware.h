#pragma once
// The lane devices: barrier controllers (simulated, or HTTP with Digest
// authentication) and entry-ticket printers (ticket files, or ESC/POS over TCP).
#include <memory>
#include <string>

#include "parking/config.h"
#include "parking/errors.h"
#include "parking/log.h"
#include "parking/service.h"
#include "parking/store.h"

namespace parking {

// The barrier driver: reads the lane afresh from the store at every opening.
std::unique_ptr<Barrier> NewBarrier(Store& store, Logger& logger);

// The process-wide ticket-file printer, writing into "tickets" beside the
// database (created here).
Result<std::unique_ptr<Printer>> NewPrinter(const Config& cfg, Logger& logger);

// An ESC/POS network printer at host:port, made for one ticket.
std::unique_ptr<Printer> NewNetworkPrinter(const std::string& addr);

}  // namespace parking
