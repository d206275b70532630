// Changes to the facility's configuration: tariff settings, console users,
// passwords and lanes. Each successful change writes one event naming the actor.
#include <fmt/format.h>

#include "parking/service.h"
#include "parking/text.h"

namespace parking {

namespace {

// Compared against std::string::size, so this counts bytes: four two-byte UTF-8 letters pass.
constexpr std::size_t kMinNewPasswordBytes = 8;

// For example "operador1 (operator)".
std::string actorLabel(const User& actor) {
  return fmt::format("{} ({})", actor.Username, actor.Role);
}

// The time is left zero so that addEvent stamps it. The empty default lane makes the JSON omit
// "lane".
Event adminEvent(std::string kind, std::string message, std::string lane = {}) {
  Event event;
  event.Kind = std::move(kind);
  event.Lane = std::move(lane);
  event.Message = std::move(message);
  return event;
}

// Lane events carry the lane's direction, not its identifier, in their lane field.
Event laneEvent(std::string kind, const BarrierConfig& lane, std::string_view verb,
                const User& actor) {
  return adminEvent(std::move(kind),
                    fmt::format("Barrera {} {} por {}", lane.Name, verb, actorLabel(actor)),
                    lane.Direction);
}

// Fills the method and printer mode the console may leave empty, then applies
// the lane rules.
Status completeBarrier(BarrierConfig& item) {
  // Defaults are filled before validateBarrier, so validation sees the completed values: entry
  // lanes default to a simulated printer, and all other lanes to none.
  if (item.Method.empty()) item.Method = "PUT";
  if (item.PrinterMode.empty()) item.PrinterMode = item.Direction == "entry" ? "simulate" : "none";
  return validateBarrier(item);
}

// Camera URLs that differ only in letter case or trailing slashes name the same camera.
std::string cameraKey(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return foldCase(url);
}

}  // namespace

Result<parking::Administration> Service::Administration(const Context& ctx) {
  // The three reads are separate, and the first failure aborts the whole view.
  auto settings = store_.GetSettings(ctx);
  if (!settings) return Fail(settings.error());
  auto barriers = store_.ListBarriers(ctx);
  if (!barriers) return Fail(barriers.error());
  auto users = store_.ListUsers(ctx);
  if (!users) return Fail(users.error());
  return parking::Administration{std::move(*settings), std::move(*barriers), std::move(*users)};
}

Status Service::UpdateSettings(const Context& ctx, const Settings& settings,
                               const parking::User& actor) {
  // Validation comes before the write, so an invalid request stores nothing and logs no event.
  if (auto valid = validateSettings(settings); !valid) return valid;
  if (auto saved = store_.UpdateSettings(ctx, settings); !saved) return saved;
  addEvent(ctx,
           adminEvent("settings_updated", "Configuracion actualizada por " + actorLabel(actor)));
  return {};
}

Result<parking::User> Service::CreateUser(const Context& ctx, const parking::User& user,
                                          const std::string& password, const parking::User& actor) {
  // The event names the username returned by the store, not the one in the request.
  if (auto valid = validateUser(user, password, true); !valid) return Fail(valid.error());
  auto created = store_.CreateUser(ctx, user, password);
  if (!created) return created;
  addEvent(ctx, adminEvent("user_created", fmt::format("Usuario {} creado por {}",
                                                       created->Username, actorLabel(actor))));
  return created;
}

Result<parking::User> Service::UpdateUser(const Context& ctx, const parking::User& user,
                                          const std::string& newPassword,
                                          const parking::User& actor) {
  if (auto valid = validateUser(user, newPassword, false); !valid) return Fail(valid.error());
  auto updated = store_.UpdateUser(ctx, user, newPassword);
  if (!updated) return updated;
  addEvent(ctx, adminEvent("user_updated", fmt::format("Usuario {} actualizado por {}",
                                                       updated->Username, actorLabel(actor))));
  return updated;
}

Status Service::DeleteUser(const Context& ctx, const std::string& id, const parking::User& actor) {
  // Self-deletion is refused before any store access.
  if (id == actor.ID) return Fail("no puede eliminar su propia cuenta");
  // The user is read before deletion so that the event can still name the username once the record
  // is gone.
  auto user = store_.GetUser(ctx, id);
  if (!user) return Fail(user.error());
  if (auto deleted = store_.DeleteUser(ctx, id); !deleted) return deleted;
  addEvent(ctx, adminEvent("user_deleted", fmt::format("Usuario {} eliminado por {}",
                                                       user->Username, actorLabel(actor))));
  return {};
}

Status Service::ChangePassword(const Context& ctx, const parking::User& user,
                               const std::string& currentPassword, const std::string& newPassword) {
  // Only the length is checked here; the current password goes to the store together with the new
  // one.
  if (newPassword.size() < kMinNewPasswordBytes) {
    return Fail("la nueva contrasena debe tener al menos ocho caracteres");
  }
  if (auto changed = store_.ChangePassword(ctx, user.ID, currentPassword, newPassword); !changed) {
    return changed;
  }
  // Here the account's own user is both subject and actor of the event.
  addEvent(ctx, adminEvent("password_changed", "Contrasena actualizada por " + actorLabel(user)));
  return {};
}

Result<BarrierConfig> Service::CreateBarrier(const Context& ctx, BarrierConfig item,
                                             const parking::User& actor) {
  if (auto valid = completeBarrier(item); !valid) return Fail(valid.error());
  // The camera check runs on the completed item, after the defaults have been filled.
  if (auto free = validateCameraAssignment(ctx, item); !free) return Fail(free.error());
  auto created = store_.CreateBarrier(ctx, item);
  if (!created) return created;
  // The event uses the stored record, so its name and direction are the saved values.
  addEvent(ctx, laneEvent("barrier_created", *created, "creada", actor));
  return created;
}

Result<BarrierConfig> Service::UpdateBarrier(const Context& ctx, BarrierConfig item,
                                             const parking::User& actor) {
  if (auto valid = completeBarrier(item); !valid) return Fail(valid.error());
  if (auto free = validateCameraAssignment(ctx, item); !free) return Fail(free.error());
  auto updated = store_.UpdateBarrier(ctx, item);
  if (!updated) return updated;
  addEvent(ctx, laneEvent("barrier_updated", *updated, "actualizada", actor));
  return updated;
}

Status Service::DeleteBarrier(const Context& ctx, const std::string& id,
                              const parking::User& actor) {
  // Read first so that the event can name the lane after it is deleted.
  auto lane = store_.GetBarrier(ctx, id);
  if (!lane) return Fail(lane.error());
  if (auto deleted = store_.DeleteBarrier(ctx, id); !deleted) return deleted;
  addEvent(ctx, laneEvent("barrier_deleted", *lane, "eliminada", actor));
  return {};
}

// One camera may serve only one enabled lane. The check and the following
// write are not atomic: two lanes saved at the same moment can both pass.
Status Service::validateCameraAssignment(const Context& ctx, const BarrierConfig& item) {
  // Disabled lanes and lanes without a camera skip the check, so disabling a lane frees its camera
  // for another lane.
  if (!item.Enabled || item.CameraURL.empty()) return {};
  auto lanes = store_.ListBarriers(ctx);
  if (!lanes) return Fail(lanes.error());
  std::string camera = cameraKey(item.CameraURL);
  for (const BarrierConfig& lane : *lanes) {
    // The lane's own ID is excluded, so re-saving a lane with its current camera passes.
    if (lane.ID != item.ID && lane.Enabled && cameraKey(lane.CameraURL) == camera) {
      return Fail("la camara LPR ya esta asignada a otra barrera");
    }
  }
  return {};
}

}  // namespace parking
