#include "frontdoor/clinic_port.h"

#include <string>

#include "base/log.h"
#include "http/server_core.h"

namespace zorvin {
namespace {

constexpr int REDIRECT_THREADS = 1;

// Sends every request, whatever its method, to the same request URI on the
// hub port; 307 makes the browser repeat the method and body there.
class clinicPortRedirect : public requestHandler {
 public:
  explicit clinicPortRedirect(int hubPort)
      : origin_("http://127.0.0.1:" + std::to_string(hubPort)) {}

  awaitable<bool> handle(clientConnection& client, requestParser& parser) override {
    requestFacts facts = factsOf(parser);
    const auto& request = parser.get();
    httpAnswer redirect =
        redirectAnswer(307, origin_ + std::string(request.target()), request.method_string());
    bool keep = co_await sendAnswer(client, parser, facts, redirect);
    co_return keep;
  }

 private:
  const std::string origin_;
};

}  // namespace

void redirectClinicPort(int port, int hubPort) {
  const std::string host = "127.0.0.1";
  auto server = serverCore::listen(host, port, REDIRECT_THREADS);
  if (!server) {
    logLine("listen tcp " + host + ":" + std::to_string(port) + ": " + server.error().text);
    return;
  }
  (*server)->start(std::make_shared<clinicPortRedirect>(hubPort));
  (*server)->waitUntilServingEnds();
}

}  // namespace zorvin
