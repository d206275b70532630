#pragma once
// Error values: a message, an optional identity (one of the named errors) and an
// optional cause. Failures travel as values (Result<T>), never as exceptions.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace parking {

// Identity of a named error. Compared by address; the message is fixed.
struct ErrorKind {
  std::string_view message;
};

class Error {
 public:
  // A plain error carrying only its message.
  explicit Error(std::string message);
  // The named error itself.
  Error(const ErrorKind& kind);  // NOLINT(google-explicit-constructor): named errors read as values

  // A new error whose full message is `message` and whose cause is `cause`; the
  // cause's identity stays reachable through Is().
  static Error Wrap(std::string message, Error cause);

  const std::string& message() const { return message_; }
  const ErrorKind* kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }

 private:
  std::string message_;
  const ErrorKind* kind_ = nullptr;
  std::shared_ptr<const Error> cause_;
};

// True when `err` or any error in its cause chain is the named error `kind`.
bool Is(const Error& err, const ErrorKind& kind);

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(const ErrorKind& kind) {
  return std::unexpected<Error>(Error(kind));
}

extern const ErrorKind ErrInvalidPlate;        // "la placa no es valida"
extern const ErrorKind ErrDuplicateEntry;      // "el vehiculo ya tiene una estancia abierta"
extern const ErrorKind ErrPaymentNeeded;       // "el boleto requiere pago"
extern const ErrorKind ErrPaymentExpired;      // "el tiempo de salida despues del pago vencio"
extern const ErrorKind ErrNotFound;            // "registro no encontrado"
extern const ErrorKind ErrInvalidCredentials;  // "usuario o contrasena incorrectos"
extern const ErrorKind ErrUsernameExists;      // "el nombre de usuario ya existe"

}  // namespace parking
