#pragma once
// LPR cameras. A supervisor re-reads the lanes every 3 seconds and keeps one
// connector per enabled lane with a camera; each connector holds the camera's
// alert stream open (a never-ending multipart answer behind Digest
// authentication) and turns every plate it reads into an entry or an exit
// attempt of its lane, reconnecting 3 seconds after any interruption.
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "parking/config.h"
#include "parking/context.h"
#include "parking/log.h"
#include "parking/service.h"

namespace parking {

// The alert-stream address of a camera address: trailing '/' removed, then
// "/ISAPI/Event/notification/alertStream" appended unless the address already
// holds "/ISAPI/".
std::string cameraStreamURL(std::string_view cameraURL);

// The normalised plate of an event document; empty when it has none.
std::string plateFromXML(std::string_view xml);

// Drops a plate equal to the last accepted one when it comes again within
// 3 seconds of that acceptance. Only the one previous plate is compared, and a
// dropped repeat does not renew the moment.
class PlateRepeatFilter {
 public:
  using Clock = std::chrono::steady_clock;
  bool accept(const std::string& plate, Clock::time_point now);

 private:
  std::string last_;
  Clock::time_point acceptedAt_{};
};

// The running supervisor and its connectors. They stop when the context given
// to StartCameraConnectors is cancelled, or when this handle is destroyed: the
// destructor stops them and waits until every one has finished (promptly, as
// a cancelled connector abandons its stream and any Service call in progress),
// so none can call into the Service after it returns. Destroy the handle
// before the Service and the Store.
class CameraConnectors {
 public:
  CameraConnectors(const Context& ctx, Service& service, Logger& logger);
  ~CameraConnectors();
  CameraConnectors(const CameraConnectors&) = delete;
  CameraConnectors& operator=(const CameraConnectors&) = delete;

 private:
  struct Worker;

  void supervise();
  void synchronise();
  void start(const CameraConfig& camera);
  void reapStopped();

  Context ctx_;
  Service& service_;
  Logger& logger_;
  // Touched by the supervisor thread alone while it runs.
  std::map<std::string, std::unique_ptr<Worker>> workers_;  // by lane
  std::vector<std::unique_ptr<Worker>> stopping_;           // cancelled, not yet joined
  std::thread supervisor_;
};

// Starts the supervisor and returns at once.
std::unique_ptr<CameraConnectors> StartCameraConnectors(const Context& ctx, Service& service,
                                                        Logger& logger);

}  // namespace parking
