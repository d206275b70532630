// The administration screens' endpoints: the snapshot of settings, lanes and
// users, and the changes to each. The route table puts them behind the
// administrator guard; the acting administrator comes from the request.
#include "parking/http.h"

namespace parking {

namespace {

// Maps the JSON keys of the settings body onto Settings members for decodeJSON; the decoded struct
// is sent to the service and echoed back as is.
constexpr JsonField<Settings> kSettingsFields[] = {
    {"facility_name", &Settings::FacilityName},
    {"currency", &Settings::Currency},
    {"rate_cents", &Settings::RateCents},
    {"free_minutes", &Settings::FreeMinutes},
    {"exit_grace_minutes", &Settings::ExitGraceMinutes},
};

// The body of a user create or update. Password is kept here and not in User: userFrom does not
// copy it, and it reaches the service as its own argument. Active starts false, so a body without
// "active" means an inactive account.
struct userInput {
  std::string Username;
  std::string DisplayName;
  std::string Role;
  std::string Password;
  bool Active = false;
};
constexpr JsonField<userInput> kUserFields[] = {
    {"username", &userInput::Username}, {"display_name", &userInput::DisplayName},
    {"role", &userInput::Role},         {"password", &userInput::Password},
    {"active", &userInput::Active},
};

// The body of a lane create or update, copied field by field by barrierFrom; Enabled starts false,
// so a body that omits "enabled" yields a disabled lane.
struct barrierInput {
  std::string Name;
  std::string Direction;
  std::string Mode;
  std::string Endpoint;
  std::string Method;
  std::string RequestBody;
  std::string Username;
  std::string Password;
  std::string CameraURL;
  std::string CameraUsername;
  std::string CameraPassword;
  std::string PrinterMode;
  std::string PrinterAddr;
  bool Enabled = false;
};
// Has no "id" entry, so a lane's ID can only come from the path (update) or be left empty
// (create).
constexpr JsonField<barrierInput> kBarrierFields[] = {
    {"name", &barrierInput::Name},
    {"direction", &barrierInput::Direction},
    {"mode", &barrierInput::Mode},
    {"endpoint", &barrierInput::Endpoint},
    {"method", &barrierInput::Method},
    {"request_body", &barrierInput::RequestBody},
    {"username", &barrierInput::Username},
    {"password", &barrierInput::Password},
    {"camera_url", &barrierInput::CameraURL},
    {"camera_username", &barrierInput::CameraUsername},
    {"camera_password", &barrierInput::CameraPassword},
    {"printer_mode", &barrierInput::PrinterMode},
    {"printer_addr", &barrierInput::PrinterAddr},
    {"enabled", &barrierInput::Enabled},
};

// Copies every field except Password. Callers pass "" as the id on creation and the path id on
// update.
User userFrom(const userInput& in, std::string id) {
  User user;
  user.ID = std::move(id);
  user.Username = in.Username;
  user.DisplayName = in.DisplayName;
  user.Role = in.Role;
  user.Active = in.Active;
  return user;
}

BarrierConfig barrierFrom(const barrierInput& in, std::string id) {
  BarrierConfig lane;
  lane.ID = std::move(id);
  lane.Name = in.Name;
  lane.Direction = in.Direction;
  lane.Mode = in.Mode;
  lane.Endpoint = in.Endpoint;
  lane.Method = in.Method;
  lane.RequestBody = in.RequestBody;
  lane.Username = in.Username;
  lane.Password = in.Password;
  lane.CameraURL = in.CameraURL;
  lane.CameraUsername = in.CameraUsername;
  lane.CameraPassword = in.CameraPassword;
  lane.PrinterMode = in.PrinterMode;
  lane.PrinterAddr = in.PrinterAddr;
  lane.Enabled = in.Enabled;
  return lane;
}

// The answer to a deletion: 204 with neither body nor content type.
void writeNoContent(Response& w) { w.status = 204; }

}  // namespace

// A read-only snapshot; any service error goes to fail rather than businessError.
void HTTPServer::administration(Request& r, Response& w) {
  auto snapshot = service_.Administration(r.context);
  if (!snapshot) {
    fail(w, snapshot.error());
    return;
  }
  writeJSON(w, 200, *snapshot);
}

// Answers the settings as received, not as stored (trimmed); the console
// reloads the snapshot afterwards.
void HTTPServer::updateSettings(Request& r, Response& w) {
  Settings settings;
  if (!decodeJSON(r, w, settings, kSettingsFields)) return;
  // The acting administrator comes from authenticatedUser(r), which the session guard filled
  // before this handler ran.
  if (auto saved = service_.UpdateSettings(r.context, settings, authenticatedUser(r)); !saved) {
    businessError(w, saved.error());
    return;
  }
  writeJSON(w, 200, settings);
}

void HTTPServer::createBarrier(Request& r, Response& w) {
  barrierInput in;
  if (!decodeJSON(r, w, in, kBarrierFields)) return;
  // Built with an empty ID; the answer is the lane the service returns, not the decoded input.
  auto lane = service_.CreateBarrier(r.context, barrierFrom(in, ""), authenticatedUser(r));
  if (!lane) {
    businessError(w, lane.error());
    return;
  }
  writeJSON(w, 201, *lane);
}

void HTTPServer::updateBarrier(Request& r, Response& w) {
  barrierInput in;
  if (!decodeJSON(r, w, in, kBarrierFields)) return;
  // The ID comes only from the path segment "id", so a body cannot redirect the update to another
  // lane.
  auto lane =
      service_.UpdateBarrier(r.context, barrierFrom(in, r.pathValue("id")), authenticatedUser(r));
  if (!lane) {
    businessError(w, lane.error());
    return;
  }
  writeJSON(w, 200, *lane);
}

void HTTPServer::deleteBarrier(Request& r, Response& w) {
  // On success the answer is 204 with no body, through writeNoContent.
  if (auto deleted = service_.DeleteBarrier(r.context, r.pathValue("id"), authenticatedUser(r));
      !deleted) {
    businessError(w, deleted.error());
    return;
  }
  writeNoContent(w);
}

void HTTPServer::createUser(Request& r, Response& w) {
  userInput in;
  if (!decodeJSON(r, w, in, kUserFields)) return;
  // The password travels beside the User, which carries none.
  auto user = service_.CreateUser(r.context, userFrom(in, ""), in.Password, authenticatedUser(r));
  if (!user) {
    businessError(w, user.error());
    return;
  }
  writeJSON(w, 201, *user);
}

// An administrator may rename their own account or set its password here, but
// never deactivate it or give up the administrator role.
void HTTPServer::updateUser(Request& r, Response& w) {
  userInput in;
  if (!decodeJSON(r, w, in, kUserFields)) return;
  // Example: an actor with ID "7" sends {"role":"admin"} to path id "7". Active stays false, so
  // the request is refused with 400. A role of "Admin" is also refused, because the comparison is
  // exact.
  User actor = authenticatedUser(r);
  std::string id = r.pathValue("id");
  if (id == actor.ID && (!in.Active || in.Role != "admin")) {
    writeError(w, 400, "no puede desactivar ni quitar su propio acceso de administrador");
    return;
  }
  // Any other account, or one's own account kept active and admin, goes to the service; id is
  // moved only after the self check has used it.
  auto user = service_.UpdateUser(r.context, userFrom(in, std::move(id)), in.Password, actor);
  if (!user) {
    businessError(w, user.error());
    return;
  }
  writeJSON(w, 200, *user);
}

void HTTPServer::deleteUser(Request& r, Response& w) {
  // The path id and the actor go to the service, and success answers 204.
  if (auto deleted = service_.DeleteUser(r.context, r.pathValue("id"), authenticatedUser(r));
      !deleted) {
    businessError(w, deleted.error());
    return;
  }
  writeNoContent(w);
}

}  // namespace parking
