/*
 * Defines the fixed error kinds and the Error constructors. An Error built from a kind points at
 * that kind object, so Is compares addresses rather than messages. Wrap chains a cause through a
 * shared pointer, and Is walks the chain from the outer error inward.
 */
#include "parking/errors.h"

namespace parking {

const ErrorKind ErrInvalidPlate{"la placa no es valida"};
const ErrorKind ErrDuplicateEntry{"el vehiculo ya tiene una estancia abierta"};
const ErrorKind ErrPaymentNeeded{"el boleto requiere pago"};
const ErrorKind ErrPaymentExpired{"el tiempo de salida despues del pago vencio"};
const ErrorKind ErrNotFound{"registro no encontrado"};
const ErrorKind ErrInvalidCredentials{"usuario o contrasena incorrectos"};
const ErrorKind ErrUsernameExists{"el nombre de usuario ya existe"};

Error::Error(std::string message) : message_(std::move(message)) {}

// Identity is this global's address: an Error built from the same message text without the kind
// never matches it.
Error::Error(const ErrorKind& kind) : message_(kind.message), kind_(&kind) {}

Error Error::Wrap(std::string message, Error cause) {
  Error err(std::move(message));
  err.cause_ = std::make_shared<const Error>(std::move(cause));
  return err;
}

bool Is(const Error& err, const ErrorKind& kind) {
  // Example: Wrap("lookup", Error(ErrNotFound)) passes Is(err, ErrNotFound) through its cause.
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind() == &kind) return true;
  }
  return false;
}

}  // namespace parking
