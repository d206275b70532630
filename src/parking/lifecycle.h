#pragma once
// What the process does around its components: the log file, the console's
// address, the check for a copy already running, the browser launch, and the
// stop signals.
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "parking/context.h"
#include "parking/errors.h"

namespace parking {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using LogFile = std::unique_ptr<std::FILE, FileCloser>;

// Creates the log file's folder with its missing parents (rwxr-xr-x) and
// opens the file for appending, creating it owner read/write only.
Result<LogFile> openLogFile(const std::string& path);

// The console's address for a listen address: ":8080" gives
// http://localhost:8080, "0.0.0.0:9000" http://localhost:9000, any other
// address "http://" followed by it.
std::string serverURL(std::string_view address);

// `address` with its port replaced by `port`: what was listened on when the
// configured port was 0 and the system chose one.
std::string withPort(std::string_view address, int port);

// True only when GET `baseURL`/healthz answers 200 within 2 seconds.
bool existingServerAvailable(const std::string& baseURL);

// Opens `url` with the system's handler for it (the user's default browser)
// in a separate process that is not waited for. The error is that of
// starting the process.
Status openBrowser(const std::string& url);

// Turns the interrupt and termination signals into the cancellation of a
// Context, on a thread of its own rather than in a signal handler. Build it
// before starting other threads: they inherit the blocked signals, so only
// that thread takes them. Further signals are absorbed until Restore.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Cancelled by the first signal.
  const Context& context() const { return stop_; }

  // Gives both signals back their default handling: the next one ends the process.
  void Restore();

 private:
  void watch();

  Context stop_ = Context::Background().WithCancel();
  int signals_ = -1;  // signalfd for SIGINT and SIGTERM
  int wake_ = -1;     // eventfd that ends the watcher
  std::thread watcher_;
};

}  // namespace parking
