// Console log-in sessions: log-in, log-out, password change, and the session
// and administrator guards. A session is a random token kept in memory and in
// the browser's cookie; the user behind it is reloaded on every request, so a
// deactivated, deleted or demoted account is shut out from its next request.
#include <array>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "parking/http.h"
#include "parking/random.h"

namespace parking {

namespace {

// Read from requests by the guards and by logout, and set or cleared in login and logout.
constexpr std::string_view kSessionCookie = "parking_session";
// Fixed at log-in for both the in-memory expiry and the cookie's Expires. sessionUser never
// extends it, so a session ends 12 hours after log-in however active it is.
constexpr auto kSessionLifetime = std::chrono::hours(12);
// The number of random bytes passed to randomHex for each session token.
constexpr std::size_t kTokenBytes = 24;

struct loginInput {
  std::string Username;
  std::string Password;
};
constexpr JsonField<loginInput> kLoginFields[] = {
    {"username", &loginInput::Username},
    {"password", &loginInput::Password},
};

struct passwordInput {
  std::string CurrentPassword;
  std::string NewPassword;
};
constexpr JsonField<passwordInput> kPasswordFields[] = {
    {"current_password", &passwordInput::CurrentPassword},
    {"new_password", &passwordInput::NewPassword},
};

// Only spaces and tabs are stripped. Example: " a=b\t" becomes "a=b".
std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The value of the first cookie called `name` in the request's Cookie headers;
// nothing when there is none. A value in double quotes is taken without them.
std::optional<std::string> requestCookie(const Request& r, std::string_view name) {
  // Every header stored under the key "Cookie" is scanned in turn, and the first matching pair in
  // any of them wins.
  auto [first, last] = r.headers.equal_range("Cookie");
  for (auto header = first; header != last; ++header) {
    std::string_view rest = header->second;
    while (!rest.empty()) {
      // Example: "x=1; parking_session=abc" gives the pair "x=1", which is skipped, then "
      // parking_session=abc", which is trimmed and yields "abc".
      std::size_t end = rest.find(';');
      std::string_view pair = trimBlanks(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      std::size_t equals = pair.find('=');
      // Pairs without '=' and pairs with other names are skipped. The name must match exactly,
      // with no change of letter case.
      if (equals == std::string_view::npos || pair.substr(0, equals) != name) continue;
      std::string_view value = pair.substr(equals + 1);
      // Quotes come off only when both ends have one, so a value that is a single '"' is returned
      // as it is.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return std::nullopt;
}

// An HTTP date in GMT, whole seconds: "Wed, 07 Jan 2026 21:05:03 GMT".
std::string httpDate(Time t) {
  static constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                            "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Flooring to days gives midnight of the same day; t - day is the time since midnight, cut to
  // whole seconds for hh_mm_ss.
  auto day = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day date(day);
  std::chrono::hh_mm_ss clock(std::chrono::floor<std::chrono::seconds>(t - day));
  // c_encoding numbers Sunday as 0, which matches kDays. Months run from 1 to 12, hence the -1.
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT",
                     kDays[std::chrono::weekday(day).c_encoding()], unsigned(date.day()),
                     kMonths[unsigned(date.month()) - 1], int(date.year()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count());
}

}  // namespace

std::optional<std::string> HTTPServer::sessionUser(const std::string& token) {
  // The time is read before the lock is taken. A token counts as expired only strictly after
  // Expires, so at Expires exactly it still works.
  Time now = now_();
  std::lock_guard lock(mu_);
  auto found = sessions_.find(token);
  if (found == sessions_.end()) return std::nullopt;
  if (now > found->second.Expires) {
    // Expired entries are removed only when their token is looked up here.
    sessions_.erase(found);
    return std::nullopt;
  }
  return found->second.UserID;
}

void HTTPServer::dropSession(const std::string& token) {
  std::lock_guard lock(mu_);
  // Erasing a token that is not present changes nothing, so a repeated logout does no harm.
  sessions_.erase(token);
}

// Answers 401 in three cases: no cookie, an unknown or expired token, or a user that cannot be
// loaded or is inactive. Only the last case drops the session, so later requests with that token
// get "Sesion vencida".
HandlerFunc HTTPServer::auth(HandlerFunc next) {
  return [this, next = std::move(next)](Request& r, Response& w) {
    auto token = requestCookie(r, kSessionCookie);
    if (!token) {
      writeError(w, 401, "Sesion requerida");
      return;
    }
    auto userID = sessionUser(*token);
    if (!userID) {
      writeError(w, 401, "Sesion vencida");
      return;
    }
    auto user = service_.User(r.context, *userID);
    // Any error from the user lookup is handled like a deleted account, and the session is ended
    // as well.
    if (!user || !user->Active) {
      dropSession(*token);
      writeError(w, 401, "Cuenta desactivada o eliminada");
      return;
    }
    r.user = std::move(*user);
    next(r, w);
  };
}

// Reads the user that auth stores in r.user, so it expects to run inside auth. Any role other than
// exactly "admin" gets 403.
HandlerFunc HTTPServer::admin(HandlerFunc next) {
  return [next = std::move(next)](Request& r, Response& w) {
    if (authenticatedUser(r).Role != "admin") {
      writeError(w, 403, "Se requiere acceso de administrador");
      return;
    }
    next(r, w);
  };
}

void HTTPServer::login(Request& r, Response& w) {
  loginInput in;
  if (!decodeJSON(r, w, in, kLoginFields)) return;
  auto user = service_.Authenticate(r.context, in.Username, in.Password);
  if (!user) {
    // Only wrong credentials produce 401 with their own message; every other failure goes through
    // fail.
    if (Is(user.error(), ErrInvalidCredentials)) {
      writeError(w, 401, ErrInvalidCredentials.message);
    } else {
      fail(w, user.error());
    }
    return;
  }
  auto token = randomHex(kTokenBytes);
  // If no random token can be made, no session or cookie is created.
  if (!token) {
    writeError(w, 500, "No se pudo iniciar sesion");
    return;
  }
  // Worked out once, so the server-side expiry and the cookie's Expires agree.
  Time expires = now_() + kSessionLifetime;
  {
    std::lock_guard lock(mu_);
    // Each log-in adds another session, so one user can hold several at once.
    sessions_[*token] = authSession{user->ID, expires};
  }
  w.headers.emplace("Set-Cookie",
                    fmt::format("{}={}; Path=/; Expires={}; HttpOnly; SameSite=Strict",
                                kSessionCookie, *token, httpDate(expires)));
  writeJSON(w, 200, Json{{"ok", true}, {"user", *user}});
}

void HTTPServer::logout(Request& r, Response& w) {
  // The cookie is cleared even when the request carried no token or an unknown one.
  if (auto token = requestCookie(r, kSessionCookie)) dropSession(*token);
  // Max-Age=0 tells the browser to delete the cookie at once.
  w.headers.emplace("Set-Cookie", fmt::format("{}=; Path=/; Max-Age=0; HttpOnly", kSessionCookie));
  writeJSON(w, 200, Json{{"ok", true}});
}

void HTTPServer::changePassword(Request& r, Response& w) {
  passwordInput in;
  if (!decodeJSON(r, w, in, kPasswordFields)) return;
  auto changed =
      service_.ChangePassword(r.context, authenticatedUser(r), in.CurrentPassword, in.NewPassword);
  if (!changed) {
    businessError(w, changed.error());
    return;
  }
  writeJSON(w, 200, Json{{"ok", true}});
}

}  // namespace parking
