// The barrier driver: a lane either simulates its barrier or sends its
// controller one HTTP request built from the lane's own settings.
#include <algorithm>
#include <chrono>
#include <string_view>

#include <fmt/format.h>

#include "parking/hardware.h"
#include "parking/http_client.h"
#include "parking/text.h"

namespace parking {

namespace {

constexpr std::chrono::milliseconds kBarrierTimeout{8000};
// Only the start of a controller's answer is kept for the error message.
constexpr std::size_t kMaxAnswer = 4096;

struct CurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;

// The characters an HTTP method may hold (a token).
bool isToken(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

size_t keepAnswerStart(char* data, size_t size, size_t count, void* userdata) {
  auto& answer = *static_cast<std::string*>(userdata);
  size_t offered = size * count;
  size_t taken = std::min(offered, kMaxAnswer - answer.size());
  answer.append(data, taken);
  return taken == offered ? offered : 0;
}

class configuredBarrier final : public Barrier {
 public:
  configuredBarrier(Store& store, Logger& logger) : store_(store), logger_(logger) {}

  Status Open(const Context& ctx, const std::string& reference) override {
    auto lane = store_.FindBarrier(ctx, reference);
    if (!lane) {
      return Fail(Error::Wrap(
          fmt::format("barrera {} no disponible: {}", quote(reference), lane.error().message()),
          lane.error()));
    }
    if (lane->Mode == "simulate") {
      logger_.Info("barrera simulada abierta",
                   {{"barrier", lane->Name}, {"direction", lane->Direction}});
      return {};
    }
    return openByHTTP(ctx, *lane);
  }

 private:
  static Status openByHTTP(const Context& ctx, const BarrierConfig& lane) {
    std::string method = toUpper(trimSpace(lane.Method));
    if (method.empty()) method = "PUT";
    if (!isToken(method)) return Fail(fmt::format("metodo HTTP no valido: {}", quote(method)));

    auto handle = newCurlHandle();
    if (!handle) return Fail(handle.error());
    CURL* curl = handle->get();
    // Our one header; the empty ones keep libcurl from adding its own.
    CurlList headers;
    for (const char* header :
         {"Content-Type: application/xml; charset=utf-8", "Accept:", "Expect:"}) {
      headers.reset(curl_slist_append(headers.release(), header));
      if (!headers) return Fail("no se pudo preparar la solicitud HTTP");
    }
    curl_easy_setopt(curl, CURLOPT_URL, lane.Endpoint.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(lane.RequestBody.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, lane.RequestBody.data());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    if (!lane.Username.empty()) {
      // The first request goes out whole and without credentials, so a
      // controller that asks for none still gets the command; only a Digest
      // challenge is answered, so the password never travels in the clear.
      curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_DIGEST | CURLAUTH_ONLY);
      curl_easy_setopt(curl, CURLOPT_USERNAME, lane.Username.c_str());
      curl_easy_setopt(curl, CURLOPT_PASSWORD, lane.Password.c_str());
    }
    ResponseHead head;
    std::string answer;
    captureResponseHead(curl, head);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keepAnswerStart);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);

    // Once an answer's head is in, a failure while reading its body is
    // ignored: the status the controller gave decides.
    if (auto sent = performTransfer(curl, ctx, kBarrierTimeout); !sent && !head.complete) {
      return sent;
    }
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200 && code <= 299) return {};
    return Fail(fmt::format("control de barrera respondio {}: {}", statusLineText(head.statusLine),
                            trimSpace(answer)));
  }

  Store& store_;
  Logger& logger_;
};

}  // namespace

std::unique_ptr<Barrier> NewBarrier(Store& store, Logger& logger) {
  return std::make_unique<configuredBarrier>(store, logger);
}

}  // namespace parking
